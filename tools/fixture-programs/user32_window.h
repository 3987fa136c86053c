/* The USER32 window and message declarations the window fixture programs share: the message
 * record and the imports they call to make a window and pump its messages. */
#ifndef USER32_WINDOW_H
#define USER32_WINDOW_H

#include "programs.h"

/* Gives window programs the 32-bit layout of the Win32 message record and the stdcall imports that
   work with it. A program registers a class, creates a window of it, then takes records with
   PeekMessageA and hands them to TranslateMessage and DispatchMessageA, which calls the window
   procedure. */
typedef struct Message {
  Handle window;
  unsigned message;
  unsigned wparam;
  long lparam;
  unsigned long time;
  /* Win32 keeps the cursor position as a nested point; two longs in a row have the same layout. */
  long x;
  long y;
} Message;

PROG_IMPORT unsigned short __stdcall RegisterClassA(const WindowClass* window_class);
PROG_IMPORT Handle __stdcall CreateWindowExA(unsigned long ex_style, const char* class_name,
                                             const char* window_name, unsigned long style, int x,
                                             int y, int width, int height, Handle parent,
                                             Handle menu, Handle instance, void* param);
PROG_IMPORT int __stdcall ShowWindow(Handle window, int show);
PROG_IMPORT int __stdcall UpdateWindow(Handle window);
PROG_IMPORT int __stdcall MoveWindow(Handle window, int x, int y, int width, int height, int repaint);
/* Returns zero at once when nothing is queued, so the caller's loop must do its own waiting. */
PROG_IMPORT int __stdcall PeekMessageA(Message* message, Handle window, unsigned first,
                                       unsigned last, unsigned remove);
PROG_IMPORT int __stdcall TranslateMessage(const Message* message);
PROG_IMPORT long __stdcall DispatchMessageA(const Message* message);
PROG_IMPORT long __stdcall DefWindowProcA(Handle window, unsigned message, unsigned wparam,
                                          long lparam);
PROG_IMPORT int __stdcall DestroyWindow(Handle window);

#endif
