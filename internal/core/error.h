// Error values with wrapped causes, in the manner of Go's errors package.
//
// An Error is a cheap, immutable value: a shared pointer to a node holding a
// message, the causes it wraps, an optional typed payload and an optional
// errno. A default-constructed Error means success. Identity (not text)
// decides Is(): two NewError("x") calls give two different errors. Errors are
// safe to copy and read from any number of threads.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vemo::core {

class Error {
 public:
  // Success.
  Error() = default;

  // True when this holds a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text (Go's err.Error()); "<nil>" for success.
  const std::string& message() const;

  // The causes this error wraps directly, in order.
  std::span<const Error> causes() const;

  // The errno carried by an operating-system error, or 0.
  int errnum() const;

  // Depth-first search of this error and every wrapped cause (each member of
  // a join included) for target, by identity. ErrNotExist, ErrExist and
  // ErrPermission also match operating-system errors of the matching errno.
  bool Is(const Error& target) const;

  // The first typed payload of kind T in the same depth-first order, or null.
  // The pointer lives as long as any Error sharing the node.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(findPayload(typeid(T)));
  }

  // Identity comparison: the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  struct Node;

 private:
  friend Error makeError(std::string message, std::vector<Error> causes, std::shared_ptr<const void> payload,
                         const std::type_info* payloadType, int errnum);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* findPayload(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// A new distinct error with the given text.
Error NewError(std::string message);

// An error with the given text wrapping the given causes (empty ones dropped).
Error Wrap(std::string message, std::vector<Error> causes);

// An error carrying a typed payload, found again with As<T>(). The message is
// the error's text; causes are wrapped as with Wrap.
template <class T>
Error NewTypedError(T payload, std::string message, std::vector<Error> causes = {}) {
  return makeError(std::move(message), std::move(causes), std::make_shared<const T>(std::move(payload)), &typeid(T), 0);
}

// Joins errors: empty members are dropped, all empty gives success, the text
// is the members' texts one per line, every member stays reachable.
Error Join(std::vector<Error> errs);
template <class... E>
requires(std::is_same_v<std::remove_cvref_t<E>, Error>&&...) Error Join(E&&... errs) {
  return Join(std::vector<Error>{std::forward<E>(errs)...});
}

namespace detail {
inline void collectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void collectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  collectCauses(out, rest...);
}
}  // namespace detail

// Formats with {fmt}; every Error argument prints as its message and is kept
// as a wrapped cause (Go's %w). To copy only the text of an error (Go's %v),
// pass err.message() instead.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::collectCauses(causes, args...);
  return Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// Operating-system errors. Their texts read like Go's:
//   PathError: "<op> <path>: <errno text>"   ("open /x/y: no such file or directory")
//   LinkError: "<op> <old> <new>: <errno text>"
//   SyscallError: "<syscall>: <errno text>"
//   Errno: "<errno text>"
struct PathError {
  std::string Op;
  std::string Path;
  int Errno = 0;
};
struct LinkError {
  std::string Op;
  std::string Old;
  std::string New;
  int Errno = 0;
};
struct SyscallError {
  std::string Syscall;
  int Errno = 0;
};

Error ErrnoError(int errnum);
Error NewPathError(std::string op, std::string path, int errnum);
Error NewLinkError(std::string op, std::string oldPath, std::string newPath, int errnum);
Error NewSyscallError(std::string syscall, int errnum);

// Go's text for an errno: glibc's strerror text with the first letter
// lower-cased ("no such file or directory").
std::string ErrnoText(int errnum);

// Kinds matched by Is() against operating-system errors:
// ErrNotExist ⇔ ENOENT; ErrExist ⇔ EEXIST or ENOTEMPTY; ErrPermission ⇔ EACCES or EPERM.
inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrPermission = NewError("permission denied");

}  // namespace vemo::core

// Formats an Error as its message ("<nil>" for success).
template <>
struct fmt::formatter<vemo::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vemo::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
