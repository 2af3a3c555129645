#include "internal/platform/secret.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <condition_variable>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/core/task_group.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"

namespace vemo::platform {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr std::string_view kKeyFile = "secret.key";

const core::Error errSealed = core::NewError("sealed secret cannot be opened");

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM with the tag as additional data, so a value cannot be moved to
// another form's tag unnoticed.
core::Result<std::string> seal(const std::string& key, std::string_view plain) {
  auto nonce = core::RandomBytes(kNonceBytes);
  if (!nonce) return std::unexpected(nonce.error());
  CipherCtx c;
  std::string out(kFileSecretTag);
  out += *nonce;
  size_t head = out.size();
  out.resize(head + plain.size() + kTagBytes);
  auto* u = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kFileSecretTag.data()),
                        static_cast<int>(kFileSecretTag.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, u + head, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, u + head + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, u + head + plain.size()) != 1) {
    return std::unexpected(core::NewError("seal secret: encryption failed"));
  }
  return out;
}

core::Result<std::string> open(const std::string& key, std::string_view sealed) {
  if (!sealed.starts_with(kFileSecretTag) || sealed.size() < kFileSecretTag.size() + kNonceBytes + kTagBytes) {
    return std::unexpected(errSealed);
  }
  std::string_view nonce = sealed.substr(kFileSecretTag.size(), kNonceBytes);
  std::string_view body = sealed.substr(kFileSecretTag.size() + kNonceBytes);
  std::string_view ct = body.substr(0, body.size() - kTagBytes);
  std::string tag(body.substr(ct.size()));
  std::string plain(ct.size(), '\0');
  CipherCtx c;
  int len = 0;
  int fin = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kFileSecretTag.data()),
                        static_cast<int>(kFileSecretTag.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    return std::unexpected(errSealed);
  }
  return plain;
}

class FileSecretProtector final : public SecretProtector {
 public:
  explicit FileSecretProtector(std::string folder) : folder_(std::move(folder)) {}

  core::Result<std::string> Protect(std::string_view plain) override {
    auto key = masterKey(true);
    if (!key) return std::unexpected(key.error());
    return seal(*key, plain);
  }
  bool Recognizes(std::string_view sealed) const override { return sealed.starts_with(kFileSecretTag); }
  core::Result<std::string> Unprotect(std::string_view sealed) override {
    if (!Recognizes(sealed)) return std::unexpected(errSealed);
    auto key = masterKey(false);
    if (!key) return std::unexpected(key.error());
    return open(*key, sealed);
  }

 private:
  std::string path() const { return core::filepath::Join({folder_, kKeyFile}); }

  core::Result<std::string> readKey() const {
    auto f = OpenFile(path(), O_RDONLY | O_NOFOLLOW, 0);
    if (!f) return std::unexpected(f.error());
    auto info = Fstat(*f);
    if (!info) return std::unexpected(info.error());
    if ((info->Perm() & 077) != 0) {
      return std::unexpected(core::Errorf("master key {} is readable by other users", path()));
    }
    auto data = f->ReadAll(kKeyBytes + 1);
    if (!data) return std::unexpected(data.error());
    if (data->size() != kKeyBytes) return std::unexpected(core::Errorf("master key {} is damaged", path()));
    return *data;
  }

  core::Result<std::string> masterKey(bool create) {
    std::lock_guard lock(mu_);
    auto key = readKey();
    if (key || !create || !key.error().Is(core::ErrNotExist)) return key;
    if (auto err = MkdirAll(folder_, 0700)) return std::unexpected(err);
    auto dir = OpenFile(folder_, O_RDONLY | O_DIRECTORY, 0);
    if (!dir) return std::unexpected(dir.error());
    if (auto err = dir->Chmod(0700)) return std::unexpected(err);
    auto fresh = core::RandomBytes(kKeyBytes);
    if (!fresh) return std::unexpected(fresh.error());
    auto f = OpenFile(path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!f) {
      // Another process made it first: use theirs.
      if (f.error().Is(core::ErrExist)) return readKey();
      return std::unexpected(f.error());
    }
    core::Error err = f->Write(*fresh);
    if (!err) err = f->Sync();
    if (auto cerr = f->Close(); !err) err = cerr;
    if (!err) err = SyncDir(folder_);
    if (err) {
      (void)Remove(path());
      return std::unexpected(err);
    }
    return *fresh;
  }

  const std::string folder_;
  std::mutex mu_;
};

const SecretSchema* serviceSchema() {
  static const SecretSchema schema = [] {
    SecretSchema sc{};
    sc.name = "org.vemo.Secret";
    sc.flags = SECRET_SCHEMA_NONE;
    sc.attributes[0] = {"id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return sc;
  }();
  return &schema;
}

core::Error takeGError(GError* err, std::string_view what) {
  std::string msg = err && err->message ? err->message : "unknown failure";
  if (err) g_error_free(err);
  return core::Errorf("{}: {}", what, msg);
}

class ServiceSecretProtector final : public SecretProtector {
 public:
  core::Result<std::string> Protect(std::string_view plain) override {
    auto raw = core::RandomBytes(16);
    if (!raw) return std::unexpected(raw.error());
    std::string id = core::HexEncode(*raw);
    std::string secret(plain);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(serviceSchema(), SECRET_COLLECTION_DEFAULT, "VE MO Connected AI key",
                                             secret.c_str(), nullptr, &err, "id", id.c_str(), nullptr);
    if (!ok || err) return std::unexpected(takeGError(err, "store secret in the keyring"));
    return std::string(kServiceSecretTag) + id;
  }
  bool Recognizes(std::string_view sealed) const override { return sealed.starts_with(kServiceSecretTag); }
  core::Result<std::string> Unprotect(std::string_view sealed) override {
    if (!Recognizes(sealed)) return std::unexpected(errSealed);
    std::string id(sealed.substr(kServiceSecretTag.size()));
    GError* err = nullptr;
    gchar* found = secret_password_lookup_sync(serviceSchema(), nullptr, &err, "id", id.c_str(), nullptr);
    if (err) return std::unexpected(takeGError(err, "read secret from the keyring"));
    if (!found) return std::unexpected(errSealed);
    std::string out(found);
    secret_password_free(found);
    return out;
  }
  void Discard(std::string_view sealed) override {
    if (!Recognizes(sealed)) return;
    std::string id(sealed.substr(kServiceSecretTag.size()));
    GError* err = nullptr;
    (void)secret_password_clear_sync(serviceSchema(), nullptr, &err, "id", id.c_str(), nullptr);
    if (err) g_error_free(err);
  }
};

class ChainedSecretProtector final : public SecretProtector {
 public:
  ChainedSecretProtector(std::shared_ptr<SecretProtector> a, std::shared_ptr<SecretProtector> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  core::Result<std::string> Protect(std::string_view plain) override { return a_->Protect(plain); }
  bool Recognizes(std::string_view sealed) const override { return a_->Recognizes(sealed) || b_->Recognizes(sealed); }
  core::Result<std::string> Unprotect(std::string_view sealed) override {
    return a_->Recognizes(sealed) ? a_->Unprotect(sealed) : b_->Unprotect(sealed);
  }
  void Discard(std::string_view sealed) override {
    if (a_->Recognizes(sealed)) a_->Discard(sealed);
    if (b_->Recognizes(sealed)) b_->Discard(sealed);
  }

 private:
  std::shared_ptr<SecretProtector> a_, b_;
};

}  // namespace

core::Result<std::shared_ptr<SecretProtector>> NewServiceSecretProtector(std::chrono::milliseconds wait) {
  if (Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) {
    return std::unexpected(core::NewError("no session bus, so no Secret Service"));
  }
  // The probe may block on the bus; it runs on its own thread, and a
  // service that does not answer in time counts as absent.
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    core::Error err;
    GCancellable* cancel = g_cancellable_new();
    ~Probe() { g_object_unref(cancel); }
  };
  auto probe = std::make_shared<Probe>();
  // Owned by a process-wide group: a probe cancelled after the wait ends
  // soon after and is joined by the next probe or at exit.
  static core::TaskGroup probes;
  probes.Start([probe] {
    GError* gerr = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, probe->cancel, &gerr);
    core::Error err;
    if (!svc || gerr) {
      err = takeGError(gerr, "reach the Secret Service");
    } else {
      g_object_unref(svc);
    }
    std::lock_guard lock(probe->mu);
    probe->err = err;
    probe->done = true;
    probe->cv.notify_all();
  });
  std::unique_lock lock(probe->mu);
  if (!probe->cv.wait_for(lock, wait, [&] { return probe->done; })) {
    g_cancellable_cancel(probe->cancel);
    return std::unexpected(core::NewError("the Secret Service did not answer in time"));
  }
  if (probe->err) return std::unexpected(probe->err);
  return std::make_shared<ServiceSecretProtector>();
}

std::shared_ptr<SecretProtector> NewChainedSecretProtector(std::shared_ptr<SecretProtector> first,
                                                           std::shared_ptr<SecretProtector> second) {
  return std::make_shared<ChainedSecretProtector>(std::move(first), std::move(second));
}

std::shared_ptr<SecretProtector> NewFileSecretProtector(std::string folder) {
  return std::make_shared<FileSecretProtector>(std::move(folder));
}

core::Result<std::string> UserSecretFolder() {
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (core::filepath::IsAbs(xdg)) return core::filepath::Join({xdg, "vemo"});
  auto home = UserHomeDir();
  if (!home) return std::unexpected(home.error());
  return core::filepath::Join({*home, ".config", "vemo"});
}

core::Result<std::shared_ptr<SecretProtector>> DefaultSecretProtector() {
  auto folder = UserSecretFolder();
  auto service = NewServiceSecretProtector(std::chrono::seconds(2));
  if (service && folder) return NewChainedSecretProtector(*service, NewFileSecretProtector(*folder));
  if (service) return *service;
  if (!folder) return std::unexpected(folder.error());
  return NewFileSecretProtector(*folder);
}

}  // namespace vemo::platform
