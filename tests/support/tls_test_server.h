// A small HTTPS server on 127.0.0.1 for tests, with a certificate issued for
// 127.0.0.1 by a test certificate authority made when the test runs (write its
// PEM and give it to the client as `ca_file_for_tests`). One thread per
// connection, one request per connection, answers from a handler; records
// every request it received.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"

namespace test_tls {

// A certificate authority and one server certificate it issued for 127.0.0.1.
class TestCa {
 public:
  TestCa() {
    ca_key_ = EVP_EC_gen("P-256");
    ca_ = make_cert(ca_key_, "Ormavel Test CA", nullptr, nullptr, "critical,CA:TRUE", nullptr, 1);
    leaf_key_ = EVP_EC_gen("P-256");
    leaf_ = make_cert(leaf_key_, "127.0.0.1", ca_, ca_key_, "critical,CA:FALSE", "IP:127.0.0.1", 2);
  }
  ~TestCa() {
    X509_free(leaf_);
    X509_free(ca_);
    EVP_PKEY_free(leaf_key_);
    EVP_PKEY_free(ca_key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  void write_ca_pem(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, ca_);
    std::fclose(f);
  }
  X509* leaf() const { return leaf_; }
  EVP_PKEY* leaf_key() const { return leaf_key_; }

 private:
  static X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                         const char* constraints, const char* san, long serial) {
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    std::vector<std::pair<int, const char*>> extensions{{NID_basic_constraints, constraints}};
    if (san) extensions.emplace_back(NID_subject_alt_name, san);
    for (auto [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
  }

  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_ = nullptr;
  EVP_PKEY* leaf_key_ = nullptr;
  X509* leaf_ = nullptr;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // False: no Content-Length; the body ends when the server closes the connection.
  bool announce_length = true;
  // True: announces a body 100 bytes longer than it sends, then hangs up.
  bool cut_short = false;
};

using Handler = std::function<Response(const test_http::Request&)>;

class Server {
 public:
  Server(const TestCa& ca, Handler handler) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, ca.leaf());
    SSL_CTX_use_PrivateKey(ctx_, ca.leaf_key());
    listener_.start([this](int conn) { serve(conn); });
  }
  ~Server() {
    listener_.stop();
    SSL_CTX_free(ctx_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url(std::string_view path = "") const {
    return "https://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
  }
  std::vector<test_http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.target == target;
    return n;
  }

 private:
  static bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int conn) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[4096];
      int n = 0;
      while (data.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<std::size_t>(n));
      }
      test_http::Request request;
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = data.substr(0, head_end);
        const auto line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.rfind(' ');
        request.method = line.substr(0, sp1);
        request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          auto end = head.find("\r\n", pos);
          if (end == std::string::npos) end = head.size();
          const std::string header = head.substr(pos, end - pos);
          if (const auto colon = header.find(':'); colon != std::string::npos) {
            std::string value = header.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(header.substr(0, colon), value);
          }
          pos = end + 2;
        }
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        const Response response = handler_(request);
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
        if (response.announce_length) {
          out += "Content-Length: " + std::to_string(response.body.size() + (response.cut_short ? 100 : 0)) + "\r\n";
        }
        out += "Connection: close\r\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        out += "\r\n";
        if (write_all(ssl, out) && write_all(ssl, response.body) && !response.cut_short) SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(conn);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<test_http::Request> requests_;
  test_http::Listener listener_;
};

}  // namespace test_tls
