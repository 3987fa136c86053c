// What the loopback control console offers its routes: the three reply writers, the query
// helpers, and the one-slot mailbox through which a route on the server thread asks the
// guest thread for work and waits for it with a deadline.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::native {

// The port being served; 0 while the console is off.
int control_port();
// The frame observer that control_start registers with the renderer: completes a posted
// screenshot at the frame boundary.
void control_frame_pump();

// Complete HTTP/1.1 replies ("Connection: close"); the body is sent after the header. A text
// body is formatted printf-style; one that cannot be formatted becomes a 500.
void control_reply_text(int sock, int status, const char* reason, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void control_reply_json(int sock, int status, const char* reason, const char* body, size_t length);
void control_reply_bytes(int sock, int status, const char* reason, const char* content_type, const void* body,
                         size_t length);

// 1 when the query holds the argument (its decoded value in `out`, possibly cut short), 0 when
// it is absent or a pointer is null or size is 0.
int control_query_arg(const char* query, const char* name, char* out, size_t size);
// 1 and *out set when text is a whole decimal number from low to high, else 0 (out untouched).
int bounded_number(const char* text, int low, int high, int* out);

// Mailbox posts, server thread only. Each returns -1 when the guest thread did not take the
// command before its deadline (the command is withdrawn), else the command's result with its
// text copied into `result`.
int control_command_key(const char* name, double hold_s, char* result, size_t size);
int control_command_pad(const char* control, double value, double hold_s, char* result, size_t size);
int control_command_touch(double x, double y, int phase, char* result, size_t size);
// pad < 0 clears the player's session assignment.
int control_command_assignment(uint32_t player, double pad, char* result, size_t size);
int control_command_performance_reset(char* result, size_t size);
// 1 with the report (valid until the next post), 0 refused.
int control_command_save(const char** report, size_t* length, char* result, size_t size);
// Runs work(context) on the guest thread at its input poll: 1 done, -1 timed out.
int control_command_guest_read(void (*work)(void* context), void* context);

}  // namespace vd::native
