// WS2_32: the guest's WinSock entry points, imported by ordinal, answered on the host socket
// layer (win32/ws2_32/host_socket.h).
//
// Each host function is stdcall by the emulated-entry convention (guest/win_entry.h):
// arguments at ESP+4 on, result in EAX, the callee pops its arguments. Success answers 0 or
// a count, failure -1 (SOCKET_ERROR / INVALID_SOCKET) or a null pointer with the reason in
// the calling thread's WinSock error (WSAGetLastError), never in the Win32 last error.
// Every guest buffer and length is checked against guest memory before the host touches
// it (10014 when it does not fit). A call that can wait on the network gives up the guest
// lock for the host call when the socket is blocking.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

void imp_WS2_32__2(X86pCpu* cpu);    // bind
void imp_WS2_32__3(X86pCpu* cpu);    // closesocket
void imp_WS2_32__4(X86pCpu* cpu);    // connect
void imp_WS2_32__6(X86pCpu* cpu);    // getsockname
void imp_WS2_32__8(X86pCpu* cpu);    // htonl
void imp_WS2_32__9(X86pCpu* cpu);    // htons
void imp_WS2_32__10(X86pCpu* cpu);   // ioctlsocket
void imp_WS2_32__11(X86pCpu* cpu);   // inet_addr
void imp_WS2_32__12(X86pCpu* cpu);   // inet_ntoa
void imp_WS2_32__14(X86pCpu* cpu);   // ntohl
void imp_WS2_32__15(X86pCpu* cpu);   // ntohs
void imp_WS2_32__16(X86pCpu* cpu);   // recv
void imp_WS2_32__17(X86pCpu* cpu);   // recvfrom
void imp_WS2_32__18(X86pCpu* cpu);   // select
void imp_WS2_32__19(X86pCpu* cpu);   // send
void imp_WS2_32__20(X86pCpu* cpu);   // sendto
void imp_WS2_32__21(X86pCpu* cpu);   // setsockopt
void imp_WS2_32__22(X86pCpu* cpu);   // shutdown
void imp_WS2_32__23(X86pCpu* cpu);   // socket
void imp_WS2_32__52(X86pCpu* cpu);   // gethostbyname
void imp_WS2_32__57(X86pCpu* cpu);   // gethostname
void imp_WS2_32__111(X86pCpu* cpu);  // WSAGetLastError
void imp_WS2_32__115(X86pCpu* cpu);  // WSAStartup
void imp_WS2_32__116(X86pCpu* cpu);  // WSACleanup
void imp_WS2_32__151(X86pCpu* cpu);  // __WSAFDIsSet

// The 25 rows of the WS2_32 host import table, each named "#<ordinal>".
inline constexpr size_t kWs2ImportCount = 25;
const HostImport* ws2_32_import_table(size_t* count);

// The end-of-run line: start-ups, clean-ups, open sockets, sends, receives, refusals.
void ws2_report();

namespace vd::native {
// Guest sizes of the structures the entry points fill.
inline constexpr uint32_t kWsaDataSize = 400;
inline constexpr uint32_t kWinsockAnswerSize = 360;

struct Ws2Counters {
  uint64_t startups, cleanups, sent, received, refused;
};
Ws2Counters ws2_counters();
}  // namespace vd::native
