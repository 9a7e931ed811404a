// The HTTP transport over libcurl.
#include "ormavel/core/http/client.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/core.h>

#include "ormavel/core/log_seam.h"
#include "ormavel/platform/large_buffer.h"

namespace ormavel::core::http {
namespace {

// At most this many easy and multi pairs wait for reuse; a pair released beyond that is freed.
constexpr std::size_t kIdleHandles = 8;
// The longest single wait in perform, and so how often it looks at the cancel flag.
constexpr int kCancelPoll = 50;  // ms

// Strips spaces and tabs at both ends and CR or LF at the back, as curl passes header lines with
// their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void init_curl_once() {
  static std::once_flag once;
  // curl_global_init must run once before any handle exists; call_once lets whichever Client comes
  // first do it, even across threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-call state the callbacks reach through their user pointer; it lives on send's stack for the
// whole transfer.
struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  Response response;
  // These three flags record why a callback returned early, so send can tell its own stops from
  // network errors.
  bool body_too_large = false;
  bool error_body_full = false;
  bool cancelled = false;
  bool head_complete = false;  // the final answer's header block has ended
  std::span<const std::uint8_t> upload;  // what is left of a streamed request body
};

// The most room a success body gets ahead of its bytes without a bound of its request.
constexpr std::size_t kReservedBodyBound = 16 * 1024 * 1024;

// The status of the answer now being received, or 0 before any status line.
long current_status(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Routes each piece of the answer by status: error answers are capped, a sink takes streamed
// bodies, and anything else is gathered in a string.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const long status = current_status(t.handle);
  if (status < 200 || status > 299) {
    // An error body is only ever shown or logged; the rest is not worth waiting for.
    const size_t room = kErrorBodyCap - std::min(kErrorBodyCap, t.response.body.size());
    t.response.body.append(data, std::min(room, n));
    if (n > room) {
      t.error_body_full = true;
      // Taking fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR, which send accepts
      // as success when error_body_full is set.
      return 0;
    }
    return n;
  }
  if (t.request->body_sink) {
    // A pacing refusal or a sink returning false both end the transfer as a cancel.
    if (t.request->pace && !t.request->pace(n)) {
      t.cancelled = true;
      return 0;
    }
    if (!t.request->body_sink(std::string_view(data, n))) {
      t.cancelled = true;
      return 0;
    }
    return n;
  }
  // body_into lets the caller own the buffer, which send clears first; otherwise the response
  // keeps the body.
  std::string& body = t.request->body_into != nullptr ? *t.request->body_into : t.response.body;
  // Checked before appending: with a limit of 1000, 900 bytes held and 200 arriving, nothing is
  // added and the transfer stops.
  if (t.request->max_body_bytes && body.size() + n > *t.request->max_body_bytes) {
    t.body_too_large = true;
    return 0;
  }
  if (t.request->pace && !t.request->pace(n)) {
    t.cancelled = true;
    return 0;
  }
  if (body.empty()) {
    // Room for the announced length at once, in huge pages where offered: a large
    // answer that doubles its way up touches fresh pages twice over, one fault per
    // 4 KiB. A claim beyond the bound is not trusted.
    curl_off_t announced = -1;
    // announced stays at -1 when no length was sent, and then nothing is reserved.
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const std::size_t bound = t.request->max_body_bytes.value_or(kReservedBodyBound);
    const std::size_t had = body.capacity();
    if (announced > 0) body.reserve(std::min(static_cast<std::size_t>(announced), bound));
    // Huge pages are asked for only when the reserve actually grew the buffer.
    if (body.capacity() > had) platform::prefer_large_pages(body.data(), body.capacity());
  }
  body.append(data, n);
  return n;
}

// Hands the request body over piece by piece, each after its pacing wait.
size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Each piece is the smallest of curl's buffer, kPacedPieceSize and what is left, so one pace
  // call covers at most one piece.
  const size_t n = std::min({size * count, kPacedPieceSize, t.upload.size()});
  // Returning 0 tells curl the body has ended.
  if (n == 0) return 0;
  if (t.request->pace && !t.request->pace(n)) {
    t.cancelled = true;
    // Aborting here makes curl fail the transfer; the cancelled flag lets send report it as
    // Cancelled.
    return CURL_READFUNC_ABORT;
  }
  std::copy_n(t.upload.data(), n, buffer);
  t.upload = t.upload.subspan(n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx answer): only the final answer's headers count.
    t.response.headers = Headers{};
    t.head_complete = false;
    return n;
  }
  // A blank line ends a header block; only a status of 200 or more marks the final head, so a 100
  // Continue block does not count.
  if (trim(line).empty()) {
    const long status = current_status(t.handle);
    t.head_complete = status >= 200;
    return n;
  }
  const auto colon = line.find(':');
  // Lines without a colon are skipped.
  if (colon != std::string_view::npos) {
    t.response.headers.add(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
  // Also serves as a cancel point; a nonzero return makes curl stop with
  // CURLE_ABORTED_BY_CALLBACK.
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  if (t.request->progress) {
    t.request->progress(Progress{std::uint64_t(dltotal), std::uint64_t(dlnow),
                                 std::uint64_t(ultotal), std::uint64_t(ulnow)});
  }
  return 0;
}

// Maps curl results onto the client's error kinds; any code not listed here becomes Other.
ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
      return ErrorKind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::BrokenAnswer;
    default:
      return ErrorKind::Other;
  }
}

// Runs before any handle is taken; the first failing check is returned.
std::expected<void, Error> check_request(const Request& request) {
  if (auto ok = check_method(request.method); !ok) return ok;
  for (const auto& [name, value] : request.headers.entries()) {
    if (auto ok = check_header(name, value); !ok) return ok;
  }
  return {};
}

curl_slist* build_header_list(const Request& request) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers.entries()) {
    // curl drops "Name:" entirely; "Name;" is how it sends an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Switch off what curl would add by itself.
  list = curl_slist_append(list, "Expect:");
  // An empty "Accept:" or "Content-Type:" removes curl's own default, so these are added only when
  // the caller set no such header.
  if (!request.headers.contains("Accept")) list = curl_slist_append(list, "Accept:");
  if (!request.headers.contains("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  return list;
}

}  // namespace

// An easy handle paired with its own multi handle; pooled and reused together.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Runs the transfer in short polls, so a raised cancel flag stops it within
// about kCancelPoll even while the peer sends nothing.
CURLcode perform(const Handles& h, Transfer& t) {
  // A failure to attach is reported as CURLE_FAILED_INIT.
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // Drains every queued message; the result of the last finished transfer becomes the code.
      while (CURLMsg* message = curl_multi_info_read(h.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      break;
    }
    if (t.request->stop_requested()) {
      t.cancelled = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Waits up to kCancelPoll ms for socket activity before looking again.
    curl_multi_poll(h.multi, nullptr, 0, kCancelPoll, nullptr);
  }
  // Detached so the easy handle can be reset and returned to the pool.
  curl_multi_remove_handle(h.multi, h.easy);
  return code;
}

// Held through a shared_ptr, so every Client holding it shares the options and the idle pool.
struct Client::Shared {
  ClientOptions options;
  std::mutex mutex;
  std::vector<Handles> idle;

  ~Shared() {
    for (const Handles& h : idle) free(h);
  }

  static void free(const Handles& h) {
    curl_multi_cleanup(h.multi);
    curl_easy_cleanup(h.easy);
  }

  // A reused pair keeps its connection cache, so repeated calls to one host
  // skip the handshake.
  Handles acquire() {
    {
      // The lock covers the pool only; new handles are created outside it.
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        // curl_easy_reset clears the previous request's options but keeps the open connections.
        curl_easy_reset(h.easy);
        return h;
      }
    }
    Handles h{curl_easy_init(), curl_multi_init()};
    // If either creation failed, both are freed and an empty pair is returned, which send reports
    // as an error.
    if (h.easy == nullptr || h.multi == nullptr) {
      free(h);
      return {};
    }
    return h;
  }

  void release(const Handles& h) {
    std::lock_guard lock(mutex);
    // Keeps the pool bounded; extra pairs are freed here.
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    free(h);
  }
};

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) {
  init_curl_once();
  shared_->options = std::move(options);
}

std::chrono::milliseconds Client::timeout() const { return shared_->options.timeout; }

std::expected<Response, Error> Client::send(const Request& request) const {
  if (auto ok = check_request(request); !ok) return std::unexpected(ok.error());
  // A cancel already raised stops the call before any handle is taken.
  if (request.stop_requested()) {
    return std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
  }
  const Handles handles = shared_->acquire();
  CURL* h = handles.easy;
  if (h == nullptr) return std::unexpected(Error{ErrorKind::Other, "failed to create a curl handle"});

  Transfer t;
  t.handle = h;
  t.request = &request;
  // Cleared here so on_body sees an empty buffer, sizes it fresh, and mixes in no earlier content.
  if (request.body_into != nullptr) request.body_into->clear();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = build_header_list(request);
  // A per-request timeout overrides the client default.
  const auto timeout = request.timeout.value_or(shared_->options.timeout);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (shared_->options.max_redirects > 0) {
    // When redirects are followed, only https targets are allowed.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(shared_->options.max_redirects));
  } else {
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L);
  // Peer and host checks stay on in every case; verify_tls never turns them off here.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (shared_->options.ca_file_for_tests) {
    curl_easy_setopt(h, CURLOPT_CAINFO, shared_->options.ca_file_for_tests->c_str());
  }
  // Keeps curl from using signals for timeouts, which a threaded program cannot allow.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Loopback addresses bypass any configured proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const bool body_method =
      request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (body_method || !request.body.empty() || request.body_view) {
    const std::span<const std::uint8_t> body =
        request.body_view ? *request.body_view
                          : std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()),
                                      request.body.size());
    // The size is given explicitly, so curl never measures the body as a C string and a body with
    // NUL bytes goes out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // With pacing, curl pulls the body through on_upload in paced pieces instead of reading the
    // buffer directly.
    if (request.pace) {
      t.upload = body;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
    } else {
      // A null pointer would make curl read the body through a callback.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                       body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    }
    // curl sends a body as POST; other methods keep the body and only change the verb.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = perform(handles, t);
  // Read even after a failure; it stays 0 if no status line arrived.
  t.response.status = static_cast<std::uint16_t>(current_status(h));
  const char* effective_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective_url);
  // The effective URL reflects any redirects that were followed.
  t.response.url = effective_url ? effective_url : request.url;
  curl_slist_free_all(header_list);
  // errbuf lives on this stack frame; the pooled handle must not keep it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  shared_->release(handles);

  // An error answer cut at the cap still counts as an answer, with its status and the kept part of
  // the body.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.error_body_full)) {
    return std::move(t.response);
  }
  Error error;
  // Reasons set by the client's own callbacks take priority over curl's code.
  if (t.cancelled) {
    error = Error{ErrorKind::Cancelled, "request cancelled"};
  } else if (t.body_too_large) {
    error = Error{ErrorKind::BodyTooLarge,
                  fmt::format("response body exceeds {} bytes", *request.max_body_bytes)};
  } else {
    // curl's error buffer is preferred, as it carries details the generic text for the code lacks.
    error = Error{classify(code), errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code)};
  }
  // The status is attached only once the final head is complete, so a status read from a partial
  // head is never reported.
  if (t.head_complete) error.status = t.response.status;
  return std::unexpected(std::move(error));
}

}  // namespace ormavel::core::http
