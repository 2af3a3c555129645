/*
 * Turns secrets into sealed strings that can be stored, and back again. The keyring form stores
 * the secret in the Secret Service and returns only a tag and a random id; the file form encrypts
 * it under a master key kept in a private file and returns the whole ciphertext. The leading tag
 * tells which protector a sealed string belongs to, and the chained protector routes by it.
 * DefaultSecretProtector probes the keyring under a time limit and combines what is available, so
 * new secrets go to the keyring when it answers and to the file form otherwise.
 */
#include "internal/platform/secret.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <type_traits>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/core/task_group.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"
#include "internal/platform/shared_library.h"

namespace vemo::platform {
namespace {

// A sealed value of the file form is kFileSecretTag, the nonce, the ciphertext (as long as the
// plain text) and the GCM tag. A 5-byte secret thus takes 12 + 5 + 16 = 33 bytes after
// kFileSecretTag.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr std::string_view kKeyFile = "secret.key";

// One error for a foreign form, a damaged value, a wrong key and a missing keyring entry; callers
// cannot tell these apart by it.
const core::Error errSealed = core::NewError("sealed secret cannot be opened");

// Frees the context on each way out. ctx is null when the allocation failed, which users must
// test; freeing null does nothing. Copying the struct would free the context twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM with the tag as additional data, so a value cannot be moved to
// another form's tag unnoticed.
core::Result<std::string> seal(const std::string& key, std::string_view plain) {
  // A fresh nonce for every value: using one twice under the same key would break GCM's secrecy
  // and its authentication.
  auto nonce = core::RandomBytes(kNonceBytes);
  if (!nonce) return std::unexpected(nonce.error());
  CipherCtx c;
  std::string out(kFileSecretTag);
  out += *nonce;
  size_t head = out.size();
  // Sized in full before the pointer is taken, because a later resize could move the buffer.
  out.resize(head + plain.size() + kTagBytes);
  auto* u = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  // The order is fixed: choose the cipher, set the nonce length, then give key and nonce. The
  // update with a null output feeds the additional data and must precede the plain text. GCM pads
  // nothing, so the final step writes no bytes, and the tag can be read only after it.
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

// The reverse of seal, with the same key and the same additional data. Each failure gives
// errSealed, without saying which step refused.
core::Result<std::string> open(const std::string& key, std::string_view sealed) {
  // The length test keeps the cuts below in range: without it body.size() - kTagBytes could wrap
  // around. A value of exactly the least length is an empty secret.
  if (!sealed.starts_with(kFileSecretTag) || sealed.size() < kFileSecretTag.size() + kNonceBytes + kTagBytes) {
    return std::unexpected(errSealed);
  }
  std::string_view nonce = sealed.substr(kFileSecretTag.size(), kNonceBytes);
  std::string_view body = sealed.substr(kFileSecretTag.size() + kNonceBytes);
  std::string_view ct = body.substr(0, body.size() - kTagBytes);
  // A copy, because the control call that sets the tag takes a non-const pointer.
  std::string tag(body.substr(ct.size()));
  std::string plain(ct.size(), '\0');
  CipherCtx c;
  int len = 0;
  int fin = 0;
  // The tag is set before the final step, which is where it is compared. Until that succeeds plain
  // holds unverified bytes, so they are returned only after the whole chain has passed.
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

// Seals with a master key from a file in folder_. The key is read from disk for every call and not
// kept in the object, so a changed or removed key file takes effect at once.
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
    // Does not create a key: a fresh one could not open a value sealed earlier, so a missing key
    // file is reported as an error.
    auto key = masterKey(false);
    if (!key) return std::unexpected(key.error());
    return open(*key, sealed);
  }

 private:
  std::string path() const { return core::filepath::Join({folder_, kKeyFile}); }

  core::Result<std::string> readKey() const {
    // O_NOFOLLOW refuses a link in the key file's place.
    auto f = OpenFile(path(), O_RDONLY | O_NOFOLLOW, 0);
    if (!f) return std::unexpected(f.error());
    // The permissions are read from the open file, so the check and the read below concern the
    // same file even if the name is replaced between them.
    auto info = Fstat(*f);
    if (!info) return std::unexpected(info.error());
    // Any permission bit for group or others is refused: 0640 & 077 is 040, while 0600 gives 0.
    if ((info->Perm() & 077) != 0) {
      return std::unexpected(core::Errorf("master key {} is readable by other users", path()));
    }
    // One byte more than a key is asked for, so that a file that is too long is not mistaken for a
    // good key by its first 32 bytes.
    auto data = f->ReadAll(kKeyBytes + 1);
    if (!data) return std::unexpected(data.error());
    if (data->size() != kKeyBytes) return std::unexpected(core::Errorf("master key {} is damaged", path()));
    return *data;
  }

  // Returns the existing key or, when create is set, makes one.
  core::Result<std::string> masterKey(bool create) {
    std::lock_guard lock(mu_);
    auto key = readKey();
    // Only a missing file leads to a new key. A damaged key or one with wide permissions is
    // reported and left in place, since replacing it would make the values sealed under it
    // unreadable.
    if (key || !create || !key.error().Is(core::ErrNotExist)) return key;
    if (auto err = MkdirAll(folder_, 0700)) return std::unexpected(err);
    // The folder may have existed already with wider permissions, which MkdirAll's mode would not
    // narrow, so they are set explicitly.
    auto dir = OpenFile(folder_, O_RDONLY | O_DIRECTORY, 0);
    if (!dir) return std::unexpected(dir.error());
    if (auto err = dir->Chmod(0700)) return std::unexpected(err);
    auto fresh = core::RandomBytes(kKeyBytes);
    if (!fresh) return std::unexpected(fresh.error());
    // O_EXCL lets only one of several processes create the file; mu_ orders only the threads that
    // share this object.
    auto f = OpenFile(path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!f) {
      // Another process made it first: use theirs.
      if (f.error().Is(core::ErrExist)) return readKey();
      return std::unexpected(f.error());
    }
    // The key must reach the disk before anything is sealed with it, or a crash could leave values
    // that nothing can open. Hence the file is synced, closed and its folder entry synced in turn.
    // Close runs even after a failure, and the first error is the one kept.
    core::Error err = f->Write(*fresh);
    if (!err) err = f->Sync();
    if (auto cerr = f->Close(); !err) err = cerr;
    if (!err) err = SyncDir(folder_);
    // A partly written file is removed, or later calls would find it and report a damaged key
    // instead of making a new one.
    if (err) {
      (void)Remove(path());
      return std::unexpected(err);
    }
    return *fresh;
  }

  const std::string folder_;
  std::mutex mu_;
};

// Static because libsecret is given a pointer to it. The zeroed rest of the attributes ends their
// list with a null name. Stored entries are matched by schema name and "id", so changing either
// would leave existing ones out of reach.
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

// libsecret, and the GLib libraries it needs, are opened the first time the
// keyring is asked for, not linked: they are about ten shared libraries that
// every start of the program would otherwise load, and most runs never use
// the keyring. The declarations still come from libsecret's own headers.
struct secretAPI {
  // The decltype takes each signature from the header, so a call through the pointer is
  // type-checked like a linked one. secretLibrary hands out the struct only when no symbol was
  // reported missing.
  decltype(&secret_password_store_sync) passwordStoreSync = nullptr;
  decltype(&secret_password_lookup_sync) passwordLookupSync = nullptr;
  decltype(&secret_password_clear_sync) passwordClearSync = nullptr;
  decltype(&secret_password_free) passwordFree = nullptr;
  decltype(&secret_service_get_sync) serviceGetSync = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
  decltype(&g_object_unref) objectUnref = nullptr;
  decltype(&g_cancellable_new) cancellableNew = nullptr;
  decltype(&g_cancellable_cancel) cancellableCancel = nullptr;
};

// The library's functions, or why it cannot be used ("load libsecret: …");
// opened once and kept open for the life of the process.
const core::Result<secretAPI>& secretLibrary() {
  // The static is initialised once, even with several threads calling. A failure is remembered as
  // well, so a library installed later is noticed only by a new process.
  static const core::Result<secretAPI> api = []() -> core::Result<secretAPI> {
    auto opened = OpenSharedLibrary("libsecret-1.so.0", "libsecret");
    if (!opened) return std::unexpected(opened.error());
    void* lib = *opened;
    secretAPI a;
    std::string missing;
    // A handle's look-up also searches the libraries it loaded (GLib's).
    FindSymbol(lib, a.passwordStoreSync, "secret_password_store_sync", missing);
    FindSymbol(lib, a.passwordLookupSync, "secret_password_lookup_sync", missing);
    FindSymbol(lib, a.passwordClearSync, "secret_password_clear_sync", missing);
    FindSymbol(lib, a.passwordFree, "secret_password_free", missing);
    FindSymbol(lib, a.serviceGetSync, "secret_service_get_sync", missing);
    FindSymbol(lib, a.errorFree, "g_error_free", missing);
    FindSymbol(lib, a.objectUnref, "g_object_unref", missing);
    FindSymbol(lib, a.cancellableNew, "g_cancellable_new", missing);
    FindSymbol(lib, a.cancellableCancel, "g_cancellable_cancel", missing);
    if (!missing.empty()) return std::unexpected(core::Errorf("load libsecret: {} is missing", missing));
    return a;
  }();
  return api;
}

// Takes over err and frees it, so the caller must not use it again. The message is copied first. A
// null err is allowed, for calls that fail without giving a reason.
core::Error takeGError(const secretAPI& api, GError* err, std::string_view what) {
  std::string msg = err && err->message ? err->message : "unknown failure";
  if (err) api.errorFree(err);
  return core::Errorf("{}: {}", what, msg);
}

// Keeps each secret as its own keyring entry under a random id. The reference api_ must outlive
// the object, which holds for the process-wide struct of secretLibrary.
class ServiceSecretProtector final : public SecretProtector {
 public:
  explicit ServiceSecretProtector(const secretAPI& api) : api_(api) {}
  core::Result<std::string> Protect(std::string_view plain) override {
    // 16 random bytes give an id of 32 hex digits, so entries do not collide and the sealed string
    // reveals nothing about the secret.
    auto raw = core::RandomBytes(16);
    if (!raw) return std::unexpected(raw.error());
    std::string id = core::HexEncode(*raw);
    // A string_view need not end in a zero byte, which the C interface requires, hence the copy.
    std::string secret(plain);
    GError* err = nullptr;
    gboolean ok = api_.passwordStoreSync(serviceSchema(), SECRET_COLLECTION_DEFAULT, "VE MO Connected AI key",
                                         secret.c_str(), nullptr, &err, "id", id.c_str(), nullptr);
    // The id is returned only after the store succeeded, so a sealed string is not handed out for
    // an entry that was refused.
    if (!ok || err) return std::unexpected(takeGError(api_, err, "store secret in the keyring"));
    return std::string(kServiceSecretTag) + id;
  }
  bool Recognizes(std::string_view sealed) const override { return sealed.starts_with(kServiceSecretTag); }
  core::Result<std::string> Unprotect(std::string_view sealed) override {
    if (!Recognizes(sealed)) return std::unexpected(errSealed);
    std::string id(sealed.substr(kServiceSecretTag.size()));
    GError* err = nullptr;
    gchar* found = api_.passwordLookupSync(serviceSchema(), nullptr, &err, "id", id.c_str(), nullptr);
    if (err) return std::unexpected(takeGError(api_, err, "read secret from the keyring"));
    // Null without an error means that the keyring holds no entry with this id, for example
    // because it was deleted.
    if (!found) return std::unexpected(errSealed);
    std::string out(found);
    // The text belongs to libsecret's allocator, so it goes back through the library's own
    // function, which also wipes it.
    api_.passwordFree(found);
    return out;
  }
  // Deletes the keyring entry behind a sealed string. It is best effort: there is no result to
  // report, so an error is only freed and the entry may remain.
  void Discard(std::string_view sealed) override {
    if (!Recognizes(sealed)) return;
    std::string id(sealed.substr(kServiceSecretTag.size()));
    GError* err = nullptr;
    (void)api_.passwordClearSync(serviceSchema(), nullptr, &err, "id", id.c_str(), nullptr);
    if (err) api_.errorFree(err);
  }

 private:
  const secretAPI& api_;
};

// Seals with a_ alone but opens the forms of both, so values sealed by b_ earlier stay readable
// once a_ becomes available.
class ChainedSecretProtector final : public SecretProtector {
 public:
  ChainedSecretProtector(std::shared_ptr<SecretProtector> a, std::shared_ptr<SecretProtector> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  core::Result<std::string> Protect(std::string_view plain) override { return a_->Protect(plain); }
  bool Recognizes(std::string_view sealed) const override { return a_->Recognizes(sealed) || b_->Recognizes(sealed); }
  core::Result<std::string> Unprotect(std::string_view sealed) override {
    // A value that neither recognizes goes to b_, whose own answer then stands as the error.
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

// Gives a keyring protector only after the service has answered a trial connection within wait.
// The cheap environment check comes first, so that without a session bus the libraries are not
// even loaded.
core::Result<std::shared_ptr<SecretProtector>> NewServiceSecretProtector(std::chrono::milliseconds wait) {
  if (Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) {
    return std::unexpected(core::NewError("no session bus, so no Secret Service"));
  }
  const core::Result<secretAPI>& loaded = secretLibrary();
  if (!loaded) return std::unexpected(loaded.error());
  const secretAPI& api = *loaded;
  // The probe may block on the bus; it runs on its own thread, and a
  // service that does not answer in time counts as absent.
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    core::Error err;
    const secretAPI& api;
    // Uses api, so it must stay declared after it: members are initialised in the order of their
    // declaration.
    GCancellable* cancel = api.cancellableNew();
    explicit Probe(const secretAPI& a) : api(a) {}
    ~Probe() { api.objectUnref(cancel); }
  };
  // Shared by this call and the probe's thread. After a timeout this function returns while the
  // thread still uses the mutex and the cancellable, and the thread's own reference keeps them
  // alive.
  auto probe = std::make_shared<Probe>(api);
  // Owned by a process-wide group: a probe cancelled after the wait ends
  // soon after and is joined by the next probe or at exit.
  static core::TaskGroup probes;
  probes.Start([probe] {
    GError* gerr = nullptr;
    // The flag makes the probe open a session too, so success shows more than that the service's
    // name exists on the bus.
    SecretService* svc = probe->api.serviceGetSync(SECRET_SERVICE_OPEN_SESSION, probe->cancel, &gerr);
    core::Error err;
    if (!svc || gerr) {
      err = takeGError(probe->api, gerr, "reach the Secret Service");
    } else {
      probe->api.objectUnref(svc);
    }
    // Taken only after the blocking call, so that the waiting side can reach its time limit
    // meanwhile.
    std::lock_guard lock(probe->mu);
    probe->err = err;
    probe->done = true;
    probe->cv.notify_all();
  });
  std::unique_lock lock(probe->mu);
  // The predicate covers a probe that finished before the wait began, and wake-ups without cause.
  if (!probe->cv.wait_for(lock, wait, [&] { return probe->done; })) {
    // Makes the blocked call return early with an error. The thread still records that result,
    // which nobody reads any more.
    api.cancellableCancel(probe->cancel);
    return std::unexpected(core::NewError("the Secret Service did not answer in time"));
  }
  if (probe->err) return std::unexpected(probe->err);
  return std::make_shared<ServiceSecretProtector>(api);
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
  // An unset or empty variable is not absolute and falls through, as does a relative path. With
  // "/x" the result is "/x/vemo"; without it and with the home "/home/u" it is
  // "/home/u/.config/vemo".
  if (core::filepath::IsAbs(xdg)) return core::filepath::Join({xdg, "vemo"});
  auto home = UserHomeDir();
  if (!home) return std::unexpected(home.error());
  return core::filepath::Join({*home, ".config", "vemo"});
}

// May take up to two seconds when the keyring does not answer. The reason the keyring is
// unavailable is dropped, and an error is returned only when there is no folder either. No key
// file is made here; the first Protect of the file form does that.
core::Result<std::shared_ptr<SecretProtector>> DefaultSecretProtector() {
  auto folder = UserSecretFolder();
  auto service = NewServiceSecretProtector(std::chrono::seconds(2));
  // The keyring comes first and therefore receives new secrets, while the file form remains for
  // opening values sealed without it.
  if (service && folder) return NewChainedSecretProtector(*service, NewFileSecretProtector(*folder));
  if (service) return *service;
  if (!folder) return std::unexpected(folder.error());
  return NewFileSecretProtector(*folder);
}

}  // namespace vemo::platform
