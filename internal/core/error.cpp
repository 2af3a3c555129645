/*
 * Builds error values and searches the trees they form. The constructors here end in makeError(),
 * which fills a node that is read-only from then on, so copies of an Error can share it. Is() and
 * findPayload() walk from a node down through its causes, the first looking for an identity or
 * errno, the second for a payload type. The operating-system constructors store the errno twice,
 * in the payload for As<T>() and in the node for errnum() and Is().
 */
#include "internal/core/error.h"

#include <cstring>

namespace vemo::core {

// The payload is type-erased: shared_ptr<const void> still runs the right deleter, and payloadType
// records what the pointer may be cast back to. It is null when there is no payload.
struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::shared_ptr<const void> payload;
  const std::type_info* payloadType = nullptr;
  int errnum = 0;
};

Error makeError(std::string message, std::vector<Error> causes, std::shared_ptr<const void> payload,
                const std::type_info* payloadType, int errnum) {
  // Successes are dropped here, so a stored cause always has a node.
  std::erase_if(causes, [](const Error& e) { return e.ok(); });
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  node->causes = std::move(causes);
  node->payload = std::move(payload);
  node->payloadType = payloadType;
  node->errnum = errnum;
  return Error(std::move(node));
}

const std::string& Error::message() const {
  // Static because the function returns a reference, which must stay valid for a success that has
  // no node.
  static const std::string nil = "<nil>";
  return node_ ? node_->message : nil;
}

std::span<const Error> Error::causes() const {
  if (!node_) return {};
  // The span points into the node and is valid only while some Error still holds that node.
  return node_->causes;
}

int Error::errnum() const { return node_ ? node_->errnum : 0; }

namespace {

bool errnoMatches(int errnum, const Error& target) {
  // Errors not made from an errno carry 0 and can match by identity only.
  if (errnum == 0) return false;
  if (target == ErrNotExist) return errnum == ENOENT;
  if (target == ErrExist) return errnum == EEXIST || errnum == ENOTEMPTY;
  if (target == ErrPermission) return errnum == EACCES || errnum == EPERM;
  return false;
}

}  // namespace

bool Error::Is(const Error& target) const {
  // Success matches nothing, not even another success.
  if (!node_ || !target) return false;
  if (node_ == target.node_) return true;
  if (errnoMatches(node_->errnum, target)) return true;
  for (const Error& cause : node_->causes) {
    // The recursion repeats the errno test at each level, so a wrapped path error with ENOENT
    // still matches ErrNotExist.
    if (cause.Is(target)) return true;
  }
  return false;
}

const void* Error::findPayload(const std::type_info& type) const {
  if (!node_) return nullptr;
  // The type must be exactly the same, which is what makes the cast in As<T>() valid; a payload of
  // a derived class is not found by its base. An outer payload hides one of the same type deeper
  // down.
  if (node_->payloadType && *node_->payloadType == type) return node_->payload.get();
  for (const Error& cause : node_->causes) {
    if (const void* p = cause.findPayload(type)) return p;
  }
  return nullptr;
}

Error NewError(std::string message) { return makeError(std::move(message), {}, nullptr, nullptr, 0); }

Error Wrap(std::string message, std::vector<Error> causes) {
  return makeError(std::move(message), std::move(causes), nullptr, nullptr, 0);
}

Error Join(std::vector<Error> errs) {
  // Filtered before the text is built, so a success adds no "<nil>" line: errors "a" and "b" with
  // a success between them give "a\nb". A single remaining error still gets a new node; == tells
  // the two apart, but Is() finds the member.
  std::erase_if(errs, [](const Error& e) { return e.ok(); });
  if (errs.empty()) return Error();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += '\n';
    text += errs[i].message();
  }
  return makeError(std::move(text), std::move(errs), nullptr, nullptr, 0);
}

std::string ErrnoText(int errnum) {
  // strerrordesc_np gives the plain description without locale or the
  // "Unknown error" fallback formatting; Go prints "errno N" for unknown ones.
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(int errnum) {
  // The payload is a plain int, so As<int>() finds the errno too.
  return makeError(ErrnoText(errnum), {}, std::make_shared<const int>(errnum), &typeid(int), errnum);
}

Error NewPathError(std::string op, std::string path, int errnum) {
  // The text must be built before op and path are moved into the payload below. The link and
  // syscall versions keep the same order.
  std::string text = op + " " + path + ": " + ErrnoText(errnum);
  return makeError(std::move(text), {},
                   std::make_shared<const PathError>(PathError{std::move(op), std::move(path), errnum}),
                   &typeid(PathError), errnum);
}

Error NewLinkError(std::string op, std::string oldPath, std::string newPath, int errnum) {
  std::string text = op + " " + oldPath + " " + newPath + ": " + ErrnoText(errnum);
  return makeError(
      std::move(text), {},
      std::make_shared<const LinkError>(LinkError{std::move(op), std::move(oldPath), std::move(newPath), errnum}),
      &typeid(LinkError), errnum);
}

Error NewSyscallError(std::string syscall, int errnum) {
  std::string text = syscall + ": " + ErrnoText(errnum);
  return makeError(std::move(text), {}, std::make_shared<const SyscallError>(SyscallError{std::move(syscall), errnum}),
                   &typeid(SyscallError), errnum);
}

}  // namespace vemo::core
