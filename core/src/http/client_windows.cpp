#include "ormavel/core/http/client.h"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/core.h>

#include "ormavel/core/http/url.h"
#include "ormavel/core/wide_text.h"
#include "ormavel/platform/large_buffer.h"
#include "url_split.h"

namespace ormavel::core::http {
namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(50);
constexpr std::size_t kReadPiece = 64 * 1024;
// The most room a success body gets ahead of its bytes without a bound of its request.
constexpr std::size_t kReservedBodyBound = 16 * 1024 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::expected<void, Error> check_request(const Request& request) {
  if (auto ok = check_method(request.method); !ok) return ok;
  for (const auto& [name, value] : request.headers.entries()) {
    if (auto ok = check_header(name, value); !ok) return ok;
  }
  return {};
}

struct InternetHandle {
  HINTERNET handle = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
  }
};

// The text of a WinHTTP or system error code.
std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM |
                      (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD length = ::FormatMessageW(flags, ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text != nullptr) {
    out = utf8_from_utf16(std::wstring_view(text, length)).value_or("");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  if (text != nullptr) ::LocalFree(text);
  if (out.empty()) out = "WinHTTP error";
  return fmt::format("{} (error {})", out, code);
}

ErrorKind classify(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_INVALID_PARAMETER:
      return ErrorKind::InvalidRequest;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return ErrorKind::Resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return ErrorKind::Connect;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return ErrorKind::Tls;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return ErrorKind::Timeout;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return ErrorKind::BrokenAnswer;
    default:
      return ErrorKind::Other;
  }
}

struct Target {
  bool secure = false;
  bool loopback = false;
  std::wstring host;  // without the brackets of an IPv6 address
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query as they go out
};

// The same parser as the transport check, so the host connected to is the one that was checked.
std::expected<Target, Error> crack(const std::string& url, bool path_as_is) {
  auto split = split_absolute_url(url);
  if (!split) return std::unexpected(Error{ErrorKind::InvalidRequest, "URL rejected: " + split.error()});
  const Url& parts = split->url;
  if (parts.scheme != "http" && parts.scheme != "https") {
    return std::unexpected(Error{ErrorKind::InvalidRequest, "only http and https URLs are allowed"});
  }
  Target target;
  target.secure = parts.scheme == "https";
  target.loopback = is_loopback_host(parts.host);
  std::string_view host = parts.host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  target.host = utf16_from_utf8(host);
  target.port = parts.port.empty() ? (target.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)
                                   : static_cast<INTERNET_PORT>(std::stoul(parts.port));
  // WinHTTP reads port 0 as the scheme's default, which is not the address asked for.
  if (target.port == 0) return std::unexpected(Error{ErrorKind::Connect, "port 0 cannot be connected to"});
  target.object = utf16_from_utf8((path_as_is ? split->raw_path : parts.path) + split->query);
  return target;
}

// What WinHTTP reports of the one step under way on a request handle. WinHTTP
// holds a share of it until the handle's closing notice, so a wait that gives
// up (a stop, the total time limit) leaves nothing a late completion could
// touch: the buffers it reads into and sends from live here too.
struct Pending {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  DWORD error = 0;  // of a failed step, else 0
  DWORD bytes = 0;  // written, available or read
  std::array<char, kReadPiece> read_buffer;
  std::array<std::uint8_t, kPacedPieceSize> write_buffer;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* share = reinterpret_cast<std::shared_ptr<Pending>*>(context);
  if (share == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete share;
    return;
  }
  DWORD error = 0;
  DWORD bytes = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      bytes = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (error == 0) error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  // Held to the end of the notice: the waiter may be gone as soon as it sees `done`.
  const std::shared_ptr<Pending> keep = *share;
  Pending& pending = *keep;
  {
    std::lock_guard lock(pending.mutex);
    pending.done = true;
    pending.error = error;
    pending.bytes = bytes;
  }
  pending.changed.notify_all();
}

// One request handle in WinHTTP's asynchronous mode. Each step is started,
// then awaited together with the caller's stop flags and the total time limit:
// WinHTTP's own limits are per step, and under Wine closing a handle does not
// end a blocked synchronous call, so only an asynchronous wait can give up.
// The wait is a plain condition wait in short slices: with mingw's libstdc++ a
// stop callback that is removed while another thread runs it can wait forever.
class AsyncRequest {
 public:
  enum class Ended { Done, Failed, Cancelled, TimedOut };
  struct Step {
    Ended ended = Ended::Done;
    DWORD error = 0;  // when Failed
    DWORD bytes = 0;  // when Done
  };

  AsyncRequest(HINTERNET handle, const Request& what, std::chrono::steady_clock::time_point deadline)
      // The buffers are not cleared first: only bytes WinHTTP reported are ever read from them.
      : handle_(handle), what_(what), deadline_(deadline), pending_(std::make_shared_for_overwrite<Pending>()) {}
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;
  ~AsyncRequest() { close(); }

  // Hands WinHTTP its share and the callback; false (and the code) when it refuses.
  std::expected<void, DWORD> attach() {
    auto* share = new std::shared_ptr<Pending>(pending_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(share);
    if (::WinHttpSetStatusCallback(handle_, on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      const DWORD code = ::GetLastError();
      delete share;
      return std::unexpected(code);
    }
    if (!::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      const DWORD code = ::GetLastError();
      ::WinHttpSetStatusCallback(handle_, nullptr, 0, 0);
      delete share;
      return std::unexpected(code);
    }
    context_ = context;
    return {};
  }

  HINTERNET handle() const { return handle_; }
  DWORD_PTR context() const { return context_; }
  Pending& pending() { return *pending_; }

  // Runs `start` (a WinHTTP call that completes through the callback) and
  // waits for its completion, a stop or the time limit. A wait that gives up
  // closes the handle: nothing may use it afterwards.
  template <class Start>
  Step step(Start start) {
    {
      std::lock_guard lock(pending_->mutex);
      pending_->done = false;
      pending_->error = 0;
      pending_->bytes = 0;
    }
    if (!start()) return Step{Ended::Failed, ::GetLastError(), 0};
    std::unique_lock lock(pending_->mutex);
    while (!pending_->done) {
      Ended gave_up = Ended::Done;
      const auto now = std::chrono::steady_clock::now();
      if (what_.stop_requested()) {
        gave_up = Ended::Cancelled;
      } else if (now >= deadline_) {
        gave_up = Ended::TimedOut;
      }
      if (gave_up != Ended::Done) {
        lock.unlock();
        close();
        return Step{gave_up, 0, 0};
      }
      pending_->changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kCancelPoll, deadline_ - now));
    }
    if (pending_->error != 0) return Step{Ended::Failed, pending_->error, 0};
    return Step{Ended::Done, 0, pending_->bytes};
  }

 private:
  void close() {
    if (handle_ == nullptr) return;
    ::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

  HINTERNET handle_;
  const Request& what_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<Pending> pending_;
  DWORD_PTR context_ = 0;
};

std::string raw_headers(HINTERNET request) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return utf8_from_utf16(text).value_or("");
}

Headers parse_headers(const std::string& block) {
  Headers headers;
  std::string_view rest = block;
  bool status_line = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (status_line) {
      status_line = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
  }
  return headers;
}

// Checks the server's certificate against the one CA a test trusts, in
// place of the system's roots.
std::expected<void, Error> check_test_ca(HINTERNET request, HCERTSTORE test_roots, const std::wstring& host) {
  const CERT_CONTEXT* server = nullptr;
  DWORD size = sizeof server;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || server == nullptr) {
    return std::unexpected(Error{ErrorKind::Tls, "the server sent no certificate"});
  }
  // The chain is built with the test CA at hand, then its root must be that CA:
  // an exclusive-root engine would say it at once, but not every Windows build has one.
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  const bool built =
      ::CertGetCertificateChain(nullptr, server, nullptr, test_roots, &chain_para, 0, nullptr, &chain) != 0;
  bool trusted = false;
  if (built && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const CERT_CONTEXT* known = ::CertFindCertificateInStore(test_roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                             root, nullptr);
    const DWORD other_faults = chain->TrustStatus.dwErrorStatus & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT};
    if (known != nullptr && other_faults == 0) {
      HTTPSPolicyCallbackData ssl{};
      ssl.cbStruct = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root was matched above
      ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      trusted = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
                status.dwError == 0;
    }
    if (known != nullptr) ::CertFreeCertificateContext(known);
  }
  if (chain != nullptr) ::CertFreeCertificateChain(chain);
  ::CertFreeCertificateContext(server);
  if (!trusted) return std::unexpected(Error{ErrorKind::Tls, "the server certificate is not trusted"});
  return {};
}

// The CA certificates of a PEM file, in a store of their own.
HCERTSTORE load_test_roots(const std::string& pem_path) {
  std::ifstream in(std::filesystem::path(utf16_from_utf8(pem_path)), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                               &size, nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                 der.data(), &size, nullptr, nullptr)) {
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                           nullptr);
      }
    }
    at = end;
  }
  return store;
}

struct Outcome {
  Response response;
  std::optional<Error> error;
};

}  // namespace

struct Client::Shared {
  ClientOptions options;
  InternetHandle session;    // the per-user proxy settings
  InternetHandle loopback;   // never a proxy
  HCERTSTORE test_roots = nullptr;

  ~Shared() {
    if (test_roots != nullptr) ::CertCloseStore(test_roots, 0);
  }

  // One attempt at `url`; redirects are the caller's.
  Outcome send_once(const Request& request, const std::string& url) const;
};

namespace {

// The per-user proxy: a fixed proxy the user set (with its bypass list) when
// the settings ask for no automatic detection or script, else the system's
// automatic choice where this Windows has it, else none.
HINTERNET open_session() {
  constexpr const wchar_t* kAgent = L"ormavel";
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  HINTERNET session = nullptr;
  if (::WinHttpGetIEProxyConfigForCurrentUser(&user) && !user.fAutoDetect && user.lpszAutoConfigUrl == nullptr &&
      user.lpszProxy != nullptr) {
    session = ::WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.lpszProxy,
                            user.lpszProxyBypass != nullptr ? user.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS,
                            WINHTTP_FLAG_ASYNC);
  }
  for (wchar_t* text : {user.lpszProxy, user.lpszProxyBypass, user.lpszAutoConfigUrl}) {
    if (text != nullptr) ::GlobalFree(text);
  }
  if (session != nullptr) return session;
  if (HINTERNET automatic = ::WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)) {
    return automatic;
  }
  return ::WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                       WINHTTP_FLAG_ASYNC);
}

}  // namespace

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->session.handle = open_session();
  shared_->loopback.handle =
      ::WinHttpOpen(L"ormavel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                    WINHTTP_FLAG_ASYNC);
  if (shared_->options.ca_file_for_tests) shared_->test_roots = load_test_roots(*shared_->options.ca_file_for_tests);
}

std::chrono::milliseconds Client::timeout() const { return shared_->options.timeout; }

Outcome Client::Shared::send_once(const Request& request, const std::string& url) const {
  Outcome out;
  out.response.url = url;
  auto fail = [&](ErrorKind kind, std::string text) {
    out.error = Error{kind, std::move(text), out.response.status};
    return std::move(out);
  };
  auto target = crack(url, request.path_as_is);
  if (!target) {
    out.error = target.error();
    return out;
  }
  const HINTERNET owner = target->loopback ? loopback.handle : session.handle;
  if (owner == nullptr) return fail(ErrorKind::Other, "WinHTTP session: " + error_text(::GetLastError()));
  const auto timeout = request.timeout.value_or(options.timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  InternetHandle connection(::WinHttpConnect(owner, target->host.c_str(), target->port, 0));
  if (connection.handle == nullptr) return fail(classify(::GetLastError()), error_text(::GetLastError()));
  const std::wstring method = utf16_from_utf8(request.method);
  HINTERNET handle = ::WinHttpOpenRequest(connection.handle, method.c_str(), target->object.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          (target->secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                              WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (handle == nullptr) return fail(classify(::GetLastError()), error_text(::GetLastError()));
  AsyncRequest call(handle, request, deadline);
  if (auto attached = call.attach(); !attached) return fail(classify(attached.error()), error_text(attached.error()));

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // Cookies, stored credentials and automatic logons have no place in these requests.
  DWORD no_state = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_state, sizeof no_state);
  const int step = static_cast<int>(std::min<std::int64_t>(timeout.count(), INT_MAX));
  ::WinHttpSetTimeouts(handle, step, step, step, step);
  DWORD answer_wait = static_cast<DWORD>(step);
  ::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer_wait, sizeof answer_wait);
  if (target->secure && test_roots != nullptr) {
    // The test CA is checked by hand below, before any of the body goes out.
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ::WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  }

  auto timed_out = [&] {
    return fail(ErrorKind::Timeout, fmt::format("operation timed out after {} milliseconds", timeout.count()));
  };
  // The end of a step that did not complete; nothing of the handle is used after it.
  auto step_error = [&](const AsyncRequest::Step& ended) {
    switch (ended.ended) {
      case AsyncRequest::Ended::Cancelled:
        return fail(ErrorKind::Cancelled, "request cancelled");
      case AsyncRequest::Ended::TimedOut:
        return timed_out();
      default:
        break;
    }
    // Past the total limit any failure is the time-out, whichever step noticed it first.
    if (ended.error == ERROR_WINHTTP_TIMEOUT || ended.error == WSAETIMEDOUT ||
        std::chrono::steady_clock::now() >= deadline) {
      return timed_out();
    }
    if (ended.error == ERROR_WINHTTP_OPERATION_CANCELLED && request.stop_requested()) {
      return fail(ErrorKind::Cancelled, "request cancelled");
    }
    return fail(classify(ended.error), error_text(ended.error));
  };

  std::wstring header_text;
  for (const auto& [name, value] : request.headers.entries()) {
    header_text += utf16_from_utf8(name) + L": " + utf16_from_utf8(value) + L"\r\n";
  }
  if (!header_text.empty() &&
      !::WinHttpAddRequestHeaders(handle, header_text.c_str(), static_cast<DWORD>(header_text.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return fail(ErrorKind::InvalidRequest, "header rejected: " + error_text(::GetLastError()));
  }

  const bool body_method = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  std::span<const std::uint8_t> body;
  if (request.method != "HEAD" && (body_method || !request.body.empty() || request.body_view)) {
    body = request.body_view ? *request.body_view
                             : std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()),
                                         request.body.size());
  }
  if (body.size() > 0xFFFFFFFFull) return fail(ErrorKind::InvalidRequest, "request body too large");
  const auto sent = call.step([&] {
    return ::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                static_cast<DWORD>(body.size()), call.context());
  });
  if (sent.ended != AsyncRequest::Ended::Done) return step_error(sent);
  if (target->secure && test_roots != nullptr) {
    if (auto trusted = check_test_ca(handle, test_roots, target->host); !trusted) {
      out.error = trusted.error();
      return out;
    }
  }
  Pending& pending = call.pending();
  Progress progress;
  progress.upload_total = body.size();
  while (!body.empty()) {
    const std::size_t n = std::min(body.size(), kPacedPieceSize);
    if (request.pace && !request.pace(n)) return fail(ErrorKind::Cancelled, "request cancelled");
    // A copy WinHTTP may still read after a wait that gave up; the caller's bytes end with the call.
    std::copy_n(body.data(), n, pending.write_buffer.data());
    const auto wrote = call.step([&] {
      return ::WinHttpWriteData(handle, pending.write_buffer.data(), static_cast<DWORD>(n), nullptr);
    });
    if (wrote.ended != AsyncRequest::Ended::Done) return step_error(wrote);
    if (wrote.bytes == 0) return fail(ErrorKind::BrokenAnswer, "the connection took none of the request body");
    body = body.subspan(wrote.bytes);
    progress.upload_now += wrote.bytes;
    if (request.progress) request.progress(progress);
  }
  const auto answered = call.step([&] { return ::WinHttpReceiveResponse(handle, nullptr); });
  if (answered.ended != AsyncRequest::Ended::Done) return step_error(answered);

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(classify(::GetLastError()), error_text(::GetLastError()));
  }
  out.response.status = static_cast<std::uint16_t>(status);
  out.response.headers = parse_headers(raw_headers(handle));
  const bool success = out.response.is_success();
  std::string& kept = success && request.body_into != nullptr ? *request.body_into : out.response.body;
  if (success && !request.body_sink) {
    // Room for the announced length at once (see the Linux backend); a claim beyond the bound is not trusted.
    const auto announced = out.response.headers.get("Content-Length");
    std::size_t length = 0;
    if (announced && std::from_chars(announced->data(), announced->data() + announced->size(), length).ec ==
                         std::errc{}) {
      const std::size_t had = kept.capacity();
      kept.reserve(std::min(length, request.max_body_bytes.value_or(kReservedBodyBound)));
      if (kept.capacity() > had) platform::prefer_large_pages(kept.data(), kept.capacity());
      progress.download_total = length;
    }
  }

  // A connection closed before the announced length is a broken answer, not its end.
  std::optional<std::uint64_t> announced_length;
  if (auto length = out.response.headers.get("Content-Length");
      length && request.method != "HEAD" && status != 204 && status != 304) {
    std::uint64_t value = 0;
    if (std::from_chars(length->data(), length->data() + length->size(), value).ec == std::errc{}) {
      announced_length = value;
    }
  }
  std::uint64_t received = 0;
  for (;;) {
    // Only what has arrived is asked for: Wine's WinHttpReadData fills the whole buffer before it
    // completes, so a trickling answer would hold off the cancel flag and the time limit for minutes.
    const auto available = call.step([&] { return ::WinHttpQueryDataAvailable(handle, nullptr); });
    if (available.ended != AsyncRequest::Ended::Done) return step_error(available);
    DWORD got = 0;
    if (available.bytes > 0) {
      const DWORD want = std::min<DWORD>(available.bytes, static_cast<DWORD>(pending.read_buffer.size()));
      const auto read = call.step([&] { return ::WinHttpReadData(handle, pending.read_buffer.data(), want, nullptr); });
      if (read.ended != AsyncRequest::Ended::Done) return step_error(read);
      got = read.bytes;
    }
    if (got == 0) {
      if (announced_length && received < *announced_length) {
        return fail(ErrorKind::BrokenAnswer, "the answer ended before its announced length");
      }
      break;
    }
    received += got;
    if (request.stop_requested()) return fail(ErrorKind::Cancelled, "request cancelled");
    if (std::chrono::steady_clock::now() >= deadline) return timed_out();
    const std::string_view data(pending.read_buffer.data(), got);
    progress.download_now += got;
    if (!success) {
      // An error body is only ever shown or logged; the rest is not worth waiting for.
      const std::size_t room = kErrorBodyCap - std::min(kErrorBodyCap, kept.size());
      kept.append(data.substr(0, room));
      if (data.size() > room) break;
      continue;
    }
    if (!request.body_sink && request.max_body_bytes && kept.size() + got > *request.max_body_bytes) {
      return fail(ErrorKind::BodyTooLarge, fmt::format("response body exceeds {} bytes", *request.max_body_bytes));
    }
    if (request.pace && !request.pace(got)) return fail(ErrorKind::Cancelled, "request cancelled");
    if (request.body_sink) {
      if (!request.body_sink(data)) return fail(ErrorKind::Cancelled, "request cancelled");
    } else {
      kept.append(data);
    }
    if (request.progress) request.progress(progress);
  }
  return out;
}

std::expected<Response, Error> Client::send(const Request& request) const {
  if (auto ok = check_request(request); !ok) return std::unexpected(ok.error());
  if (request.stop_requested()) return std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
  if (request.body_into != nullptr) request.body_into->clear();
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    Outcome outcome = shared_->send_once(request, url);
    if (outcome.error) return std::unexpected(std::move(*outcome.error));
    Response& response = outcome.response;
    const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                          response.status == 307 || response.status == 308;
    const auto location = response.headers.get("Location");
    if (!redirect || !location || redirects >= shared_->options.max_redirects) return std::move(response);
    // Followed only when the client allows it, and to https only.
    if (!location->starts_with("https://")) {
      return std::unexpected(Error{ErrorKind::InvalidRequest, "redirect to a non-https URL refused"});
    }
    url = std::string(*location);
  }
}

}  // namespace ormavel::core::http
