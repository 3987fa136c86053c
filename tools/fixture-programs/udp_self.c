/* A Vordo.exe stand-in that sends itself one UDP datagram on 127.0.0.1 through WS2_32
 * (imported by ordinal only) and ends with ExitProcess(0) when it came back intact from
 * its own address. Every step that goes wrong ends the process with its own code (see
 * kFail*), so a failing run names the call that failed. */
#include "programs.h"

/* Runs one sequence on a single thread: start Winsock, bind a UDP socket, learn its port, send to
   it, wait, receive, compare, probe the empty queue, then close and clean up. The address in self
   links the steps: first the bind request, then the bound name, the destination and the expected
   sender. A failed check ends the process at once, so each step relies on those before it. */
PROG_DEFINE_PAD();

typedef unsigned Socket;
#define INVALID_SOCKET 0xFFFFFFFFu
#define SOCKET_ERROR (-1)

typedef struct SockaddrIn {
  unsigned short family;
  unsigned short port; /* network order */
  unsigned addr;       /* network order */
  char zero[8];
} SockaddrIn;

/* Winsock's set is a count followed by socket handles, not a bit mask; select rewrites both to
   hold only the ready sockets. */
typedef struct FdSet {
  unsigned count;
  Socket sockets[64];
} FdSet;

typedef struct Timeval {
  long sec;
  long usec;
} Timeval;

PROG_IMPORT int __stdcall prog_WSAStartup(unsigned short version, void* data);       /* #115 */
PROG_IMPORT int __stdcall prog_WSACleanup(void);                                     /* #116 */
PROG_IMPORT int __stdcall prog_WSAGetLastError(void);                                /* #111 */
PROG_IMPORT Socket __stdcall prog_socket(int family, int type, int protocol);        /* #23 */
PROG_IMPORT int __stdcall prog_bind(Socket s, const SockaddrIn* name, int length);  /* #2 */
PROG_IMPORT int __stdcall prog_getsockname(Socket s, SockaddrIn* name, int* length); /* #6 */
PROG_IMPORT int __stdcall prog_sendto(Socket s, const char* buffer, int length, int flags,
                                      const SockaddrIn* to, int to_length);          /* #20 */
PROG_IMPORT int __stdcall prog_recvfrom(Socket s, char* buffer, int length, int flags,
                                        SockaddrIn* from, int* from_length);         /* #17 */
PROG_IMPORT int __stdcall prog_select(int nfds, FdSet* readable, FdSet* writable, FdSet* errors,
                                      const Timeval* timeout);                       /* #18 */
PROG_IMPORT int __stdcall prog_ioctlsocket(Socket s, long command, unsigned* argument); /* #10 */
PROG_IMPORT int __stdcall prog_closesocket(Socket s);                                /* #3 */
PROG_IMPORT unsigned short __stdcall prog_htons(unsigned short value);               /* #9 */
PROG_IMPORT unsigned __stdcall prog_inet_addr(const char* text);                     /* #11 */

/* Values count up from 10, so kFailBind is 12 and kFailCleanup is 22; inserting a name midway
   renumbers the exit codes after it. */
enum {
  kFailStartup = 10,
  kFailSocket,
  kFailBind,
  kFailName,
  kFailSend,
  kFailSelect,
  kFailReceive,
  kFailPayload,
  kFailSender,
  kFailNonBlocking,
  kFailWouldBlock,
  kFailClose,
  kFailCleanup,
};

#define AF_INET 2
#define SOCK_DGRAM 2
#define IPPROTO_UDP 17
#define FIONBIO 0x8004667Eu
#define WSAEWOULDBLOCK 10035

static const char kPayload[] = "vordo datagram \x01\x02\x03 to itself";

int fixture_program_entry(void) {
  char wsadata[512];
  if (prog_WSAStartup(0x0202, wsadata) != 0) ExitProcess(kFailStartup);

  Socket s = prog_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) ExitProcess(kFailSocket);

  /* Port 0 lets the system pick a free port, so no fixed port can clash. */
  SockaddrIn self = {AF_INET, prog_htons(0), prog_inet_addr("127.0.0.1"), {0}};
  /* The bytes 7F 00 00 01 in memory read as 0x0100007F on a little-endian machine. */
  if (self.addr != 0x0100007Fu) ExitProcess(kFailBind);
  if (prog_bind(s, &self, sizeof self) != 0) ExitProcess(kFailBind);
  int length = sizeof self;
  /* Overwrites self with the port bind chose; without this the send below would still aim at port
     0. */
  if (prog_getsockname(s, &self, &length) != 0 || length != (int)sizeof self || self.port == 0 ||
      self.addr != 0x0100007Fu)
    ExitProcess(kFailName);

  /* sizeof counts the terminating NUL, so 29 bytes are sent and compared. */
  const int size = sizeof kPayload;
  if (prog_sendto(s, kPayload, size, 0, &self, sizeof self) != size) ExitProcess(kFailSend);

  FdSet readable = {1, {s}};
  Timeval wait = {5, 0};
  /* Winsock ignores the first argument. A timeout after 5 seconds returns 0 and fails here, so the
     blocking receive below is reached only with a datagram waiting. */
  if (prog_select(0, &readable, 0, 0, &wait) != 1 || readable.count != 1 || readable.sockets[0] != s)
    ExitProcess(kFailSelect);

  char received[128];
  for (unsigned i = 0; i < sizeof received; ++i) received[i] = 0;
  SockaddrIn from = {0, 0, 0, {0}};
  int from_length = sizeof from;
  if (prog_recvfrom(s, received, sizeof received, 0, &from, &from_length) != size)
    ExitProcess(kFailReceive);
  if (!prog_same_bytes(received, kPayload, size)) ExitProcess(kFailPayload);
  if (from_length != (int)sizeof from || from.family != AF_INET || from.port != self.port ||
      from.addr != self.addr)
    ExitProcess(kFailSender);

  /* Nothing more is queued: a non-blocking receive answers WSAEWOULDBLOCK. */
  unsigned on = 1;
  /* Must precede the next receive, which would otherwise block forever on the empty queue. */
  if (prog_ioctlsocket(s, (long)FIONBIO, &on) != 0) ExitProcess(kFailNonBlocking);
  /* The error code is read straight after the failed call, before another Winsock call can replace
     it. */
  if (prog_recvfrom(s, received, sizeof received, 0, 0, 0) != SOCKET_ERROR ||
      prog_WSAGetLastError() != WSAEWOULDBLOCK)
    ExitProcess(kFailWouldBlock);

  if (prog_closesocket(s) != 0) ExitProcess(kFailClose);
  if (prog_WSACleanup() != 0) ExitProcess(kFailCleanup);
  ExitProcess(0);
  return 0;
}
