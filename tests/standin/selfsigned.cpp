/*
 * Makes a short-lived TLS identity in memory and keeps PEM text on disk for as long as an object
 * lives. makeSelfSigned creates the key, has describe fill in the certificate, then adds the
 * public key and signs last, because the signature covers what is there when it is made. The
 * OpenSSL objects sit in unique_ptr handles, so an early return frees them, and failures come back
 * as text in std::expected.
 */
#include "tests/standin/selfsigned.hpp"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tarnwick::standin {

namespace {

constexpr long hour = 60 * 60;

using keyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using certificateHandle = std::unique_ptr<X509, decltype(&X509_free)>;
using bioHandle = std::unique_ptr<BIO, decltype(&BIO_free)>;
using extensionHandle = std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)>;

// The certificate stands as both issuer and subject in the context, since it signs itself.
// X509_add_ext stores a copy, so the handle still frees its own extension.
bool addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  extensionHandle extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value),
                            X509_EXTENSION_free);
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool describe(X509* certificate, const std::string& names) {
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return false;
  serial >>= 1;  // a positive serial number
  X509_NAME* name = X509_get_subject_name(certificate);
  const auto* commonName = reinterpret_cast<const unsigned char*>("localhost");
  // The chain stops at the first failure, and its order matters: the issuer is copied from the
  // subject, so CN has to be in the name by then. The validity runs from 1 hour back to 23 hours
  // ahead, 24 hours in all.
  return X509_set_version(certificate, X509_VERSION_3) == 1 &&
         ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(certificate), -hour) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), 23 * hour) != nullptr &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) == 1 &&
         X509_set_issuer_name(certificate, name) == 1 &&
         addExtension(certificate, NID_subject_alt_name, names.c_str()) &&
         addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(certificate, NID_ext_key_usage, "serverAuth");
}

template <class Write>
std::expected<std::string, std::string> pemOf(Write write) {
  bioHandle bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return std::unexpected("cannot write PEM");
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio.get(), &memory);
  // The bytes still belong to the BIO, so they are copied before the handle frees it.
  return std::string(memory->data, memory->length);
}

}  // namespace

std::expected<selfSigned, std::string> makeSelfSigned(std::string_view names) {
  keyHandle key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return std::unexpected("cannot make an EC P-256 key");
  certificateHandle certificate(X509_new(), X509_free);
  // X509_sign returns the length of the signature, so its failure is tested as 0, unlike the calls
  // that report success as 1.
  if (!certificate || !describe(certificate.get(), std::string(names)) ||
      X509_set_pubkey(certificate.get(), key.get()) != 1 ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected("cannot make a self-signed certificate");
  }
  auto certificatePem = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
  auto keyPem = pemOf([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!certificatePem || !keyPem) return std::unexpected("cannot write the certificate as PEM");
  return selfSigned{std::move(*certificatePem), std::move(*keyPem)};
}

std::expected<std::unique_ptr<pemFile>, std::string> pemFile::write(const std::string& pem) {
  // mkdtemp replaces the six X's in place, so this has to be a writable string.
  std::string directory = "/tmp/glpi-standin-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  }
  // Owned before anything is written, so that a failed write also removes the directory through
  // the destructor. The constructor is private, which rules out make_unique.
  std::unique_ptr<pemFile> file(new pemFile(directory, directory + "/certificate.pem"));
  std::ofstream out(file->path(), std::ios::binary);
  out << pem;
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  out.close();
  if (!out) return std::unexpected("cannot write " + file->path());
  return file;
}

pemFile::~pemFile() {
  ::unlink(path_.c_str());
  ::rmdir(directory_.c_str());
}

}  // namespace tarnwick::standin
