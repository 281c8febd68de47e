/*
 * Runs a one-request-per-connection HTTP/1.1 server on plain sockets. The constructor binds a
 * loopback listener and starts the acceptor thread, and accept_loop starts one serve thread per
 * connection, which it keeps in connections_ under mu_. serve buffers bytes until the blank line,
 * then until Content-Length body bytes have arrived, and calls the handler once. The atomic
 * stopping_ ends both loops, so the destructor sets it, joins the acceptor, closes the listener
 * and then joins every connection thread.
 */
#include "support/loopback_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace quillon::testing {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void close_socket(Socket s) { closesocket(s); }
void start_sockets() {
  // WSAStartup runs once per process through the static initialiser, and a failure aborts because
  // no socket call could work without it.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) std::abort();
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, so
// send_all returns false rather than ending the test program.
constexpr int kSendFlags = MSG_NOSIGNAL;
void close_socket(Socket s) { ::close(s); }
void start_sockets() {}
#endif

Socket to_socket(intptr_t s) { return static_cast<Socket>(s); }

// Waits up to 50 ms for `s` to become readable.
bool readable(Socket s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{0, 50 * 1000};
  // The short timeout lets the loops recheck stopping_ between waits instead of blocking in accept
  // or recv.
  return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

bool send_all(Socket s, std::string_view data) {
  while (!data.empty()) {
    // Each send is capped at 1 MiB so the length fits send's int, and a partial send just advances
    // the view and loops.
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    int n = ::send(s, data.data(), chunk, kSendFlags);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Parses the request line and headers in `head` (without the blank line).
bool parse_head(const std::string& head, LoopbackRequest* req) {
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // With only one space, rfind finds the same space and the line is rejected. For example, "GET
  // /a?b=1 HTTP/1.1" gives the target "/a?b=1" and the path "/a".
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req->path = req->target.substr(0, req->target.find('?'));
  while (eol != std::string::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    // The head comes without its blank line, so the last field has no trailing CRLF and runs to
    // the end of the string.
    std::string field = head.substr(start, eol == std::string::npos ? eol : eol - start);
    size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    req->headers.emplace_back(field.substr(0, colon), trim_blanks(field.substr(colon + 1)));
  }
  return true;
}

std::string header_value(const LoopbackRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    // `name` must already be lower case, because only the stored name is lowered. The first match
    // wins.
    if (lower(k) == name) return v;
  }
  return "";
}

// A socket listening on 127.0.0.1 at a port of the system's choice.
Socket listen_loopback(int* port) {
  start_sockets();
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, and getsockname reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return s;
}

}  // namespace

LoopbackResponse make_response(int status, std::string content_type, std::string body) {
  LoopbackResponse res;
  res.status = status;
  res.content_type = std::move(content_type);
  res.body = std::move(body);
  return res;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = static_cast<intptr_t>(listen_loopback(&port_));
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  acceptor_.join();
  close_socket(to_socket(listener_));
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is taken out under the lock so the joins run without holding mu_. The acceptor is
    // already joined, so no thread can be added afterwards.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::accept_loop() {
  Socket listener = to_socket(listener_);
  while (!stopping_) {
    if (!readable(listener)) continue;
    Socket s = ::accept(listener, nullptr, nullptr);
    if (s == kNoSocket) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.emplace_back([this, s] { serve(static_cast<intptr_t>(s)); });
  }
}

void LoopbackServer::serve(intptr_t sock) {
  Socket s = to_socket(sock);
  std::string data;
  size_t head_end = std::string::npos;
  size_t body_size = 0;
  LoopbackRequest req;
  bool continued = false;
  char buf[16384];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (!parse_head(data.substr(0, head_end), &req)) break;
        std::string length = header_value(req, "content-length");
        body_size = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
      }
    }
    if (head_end != std::string::npos) {
      if (!continued && lower(header_value(req, "expect")) == "100-continue" &&
          data.size() < head_end + 4 + body_size) {
        continued = true;
        if (!send_all(s, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      // The + 4 skips the blank line. For example, a 100-byte head with Content-Length 10 needs
      // 114 bytes buffered before the handler runs, and any extra bytes are ignored.
      if (data.size() >= head_end + 4 + body_size) {
        req.body = data.substr(head_end + 4, body_size);
        LoopbackResponse res = handler_(req);
        if (res.raw) {
          // The send callback checks stopping_ first, so a raw writer that loops on it ends once
          // the destructor starts. An empty write reports only that.
          res.raw([this, s](std::string_view bytes) { return !stopping_ && send_all(s, bytes); });
          break;
        }
        std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                           "\r\nContent-Type: " + res.content_type + "\r\n";
        for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(res.body.size()) +
                "\r\nConnection: close\r\n\r\n";
        // A HEAD reply keeps the body's Content-Length but sends no body.
        if (send_all(s, head) && req.method != "HEAD") send_all(s, res.body);
        break;
      }
    }
    if (stopping_) break;
    if (!readable(s)) continue;
    int n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
#ifdef _WIN32
  shutdown(s, SD_SEND);
#else
  shutdown(s, SHUT_WR);
#endif
  close_socket(s);
}

SilentListener::SilentListener() {
  socket_ = static_cast<intptr_t>(listen_loopback(&port_));
}

SilentListener::~SilentListener() { close_socket(to_socket(socket_)); }

std::string SilentListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

int closed_port() {
  int port = 0;
  // The port comes from a listener that is closed at once, so nothing listens there until the
  // system hands the port out again.
  close_socket(listen_loopback(&port));
  return port;
}

}  // namespace quillon::testing
