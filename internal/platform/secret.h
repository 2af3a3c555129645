// Secrets kept at rest for the signed-in user: a SecretProtector seals a
// short secret (an API key) into its own tagged form and opens it again.
// The Secret Service protector keeps the secret as an item of the user's
// keyring (libsecret over the session bus) and seals only a reference to
// it; the file protector encrypts with AES-256-GCM under a random per-user
// master key kept in a 0600 file inside a 0700 folder. A sealed value
// carries a tag naming its protector, so a reader can tell "sealed by me but
// not openable now" (service gone, master key gone, value tampered) from
// "not a sealed value at all".
//
// Thread-safety: a protector may be shared; its methods may run on several
// threads at once (the master key is created at most once, under a lock).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::platform {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Seals plain into this protector's tagged form (binary bytes).
  virtual core::Result<std::string> Protect(std::string_view plain) = 0;
  // True when sealed carries this protector's tag, whether or not it can be
  // opened now.
  virtual bool Recognizes(std::string_view sealed) const = 0;
  // Opens a value Protect made. Fails for a value of another form, a
  // tampered value or a master key that is missing or different.
  virtual core::Result<std::string> Unprotect(std::string_view sealed) = 0;
  // Removes whatever a sealed value refers to outside itself. The file
  // protector's values are self-contained: nothing to do.
  virtual void Discard(std::string_view sealed) { (void)sealed; }
};

// The tags that open every value of the file and Secret Service protectors.
inline constexpr std::string_view kFileSecretTag = "vemo-aes256gcm-v1:";
inline constexpr std::string_view kServiceSecretTag = "vemo-secret-service-v1:";

// The file protector with its master key at <folder>/secret.key. Protect
// creates the folder (0700) and the key (0600, created exclusively) when
// they are missing; Unprotect never creates them. A key file readable by
// others, or not 32 bytes long, is refused.
std::shared_ptr<SecretProtector> NewFileSecretProtector(std::string folder);

// The Secret Service protector when a service answers on the session bus
// within wait (no session bus: unavailable at once); else the error. The
// first call opens libsecret ("load libsecret: …" when it cannot be opened).
// Protect stores a new keyring item; Discard deletes it.
core::Result<std::shared_ptr<SecretProtector>> NewServiceSecretProtector(std::chrono::milliseconds wait);

// Seals with first, and opens the values of either.
std::shared_ptr<SecretProtector> NewChainedSecretProtector(std::shared_ptr<SecretProtector> first,
                                                           std::shared_ptr<SecretProtector> second);

// The user's folder for the master key: $XDG_CONFIG_HOME/vemo when that is
// an absolute path, else $HOME/.config/vemo.
core::Result<std::string> UserSecretFolder();

// The protector for this user: the Secret Service when one answers within
// two seconds (values of the file protector still open), else the file
// protector in UserSecretFolder; the error when neither is available.
core::Result<std::shared_ptr<SecretProtector>> DefaultSecretProtector();

}  // namespace vemo::platform
