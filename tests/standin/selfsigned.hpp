#pragma once
// A throwaway TLS identity for the stand-in: an EC P-256 key and a self-signed certificate for
// localhost and 127.0.0.1, valid from an hour ago for one day, plus its PEM on disk for clients.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::standin {

struct selfSigned {
  std::string certificatePem;
  std::string privateKeyPem;
};

// The names a certificate is valid for, as OpenSSL writes a subjectAltName.
inline constexpr std::string_view localhostAndLoopback = "DNS:localhost,IP:127.0.0.1";

std::expected<selfSigned, std::string> makeSelfSigned(
    std::string_view names = localhostAndLoopback);

// A PEM file in a fresh temporary directory; both are removed when this goes away.
class pemFile {
 public:
  static std::expected<std::unique_ptr<pemFile>, std::string> write(const std::string& pem);
  ~pemFile();
  pemFile(const pemFile&) = delete;
  pemFile& operator=(const pemFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  pemFile(std::string directory, std::string path)
      : directory_(std::move(directory)), path_(std::move(path)) {}
  std::string directory_;
  std::string path_;
};

}  // namespace tarnwick::standin
