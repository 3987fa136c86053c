// Helpers of the console's tests: a route's reply read over a socket pair and split into
// status, headers and body; PNG files decoded with libpng.
#pragma once

#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

struct Reply {
  int status = 0;
  std::string head;  // the status line and the headers
  std::string body;
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// Splits a whole HTTP response.
inline Reply parse_reply(const std::string& bytes) {
  Reply r;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = bytes.substr(0, end);
  r.body = bytes.substr(end + 4);
  if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// Everything the peer writes until it closes.
inline std::string read_all(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, size_t(n));
  }
  return bytes;
}

// Runs a route on one end of a socket pair (on its own thread, as the server thread would)
// while `meanwhile` runs here; the reply it wrote.
inline Reply call_route(const std::function<void(int)>& route, const std::function<void()>& meanwhile = {}) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  std::string bytes;
  std::thread reader([&] { bytes = read_all(fds[1]); });
  std::atomic<bool> done{false};
  std::thread server([&] {
    route(fds[0]);
    shutdown(fds[0], SHUT_WR);
    done = true;
  });
  if (meanwhile)
    while (!done) meanwhile();
  server.join();
  reader.join();
  close(fds[0]);
  close(fds[1]);
  return parse_reply(bytes);
}

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // rows of red, green, blue
  std::string error;
};

// Decodes a PNG with libpng (which checks every chunk's CRC and the zlib stream's Adler-32).
inline Image decode_png(const std::string& file) {
  Image image;
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, file.data(), file.size())) {
    image.error = png.message;
    return image;
  }
  png.format = PNG_FORMAT_RGB;
  image.rgb.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
    image.error = png.message;
    return image;
  }
  image.width = png.width;
  image.height = png.height;
  return image;
}

}  // namespace nettest
