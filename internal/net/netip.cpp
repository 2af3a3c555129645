#include "internal/net/netip.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "internal/core/quote.h"

namespace vemo::net {
namespace {

// in is the whole input and at the part where parsing stopped, which is left out of the text when
// empty.
core::Error parseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + core::Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + core::Quote(at) + ")";
  return core::NewError(std::move(text));
}

// Parses dotted-quad s into out; error texts name s as the input.
core::Error parseIPv4Fields(std::string_view s, uint8_t* out) {
  // out must have room for four bytes. On failure some of them may already be written, so callers
  // must not use them then.
  int val = 0, pos = 0, digLen = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // "0" is a valid field, but a digit after a leading zero is refused, so "01" is never taken
      // for octal or decimal.
      if (digLen == 1 && val == 0) return parseAddrError(s, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      digLen++;
      // Testing after each digit keeps val below 2560, so a long run of digits cannot overflow it.
      if (val > 255) return parseAddrError(s, "IPv4 field has value >255");
    } else if (c == '.') {
      // Refuses a dot that is first, last or follows another dot, so the field before a dot has at
      // least one digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return parseAddrError(s, "IPv4 field must have at least one digit", s.substr(i));
      }
      // Must come before the store: a fourth dot would otherwise move pos past the last byte.
      if (pos == 3) return parseAddrError(s, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digLen = 0;
    } else {
      return parseAddrError(s, "unexpected character", s.substr(i));
    }
  }
  // The empty string ends up here as well. The last field has no dot after it and is stored below.
  if (pos < 3) return parseAddrError(s, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return {};
}

core::Result<Addr> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> b{};
  if (core::Error err = parseIPv4Fields(s, b.data())) return std::unexpected(err);
  return Addr::From4(b);
}

core::Result<Addr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    // Everything after the first '%' is the zone: "fe80::1%eth0" has the zone "eth0". Errors still
    // quote the full input.
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return std::unexpected(parseAddrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::" in ip
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    // "::" alone has no fields for the loop to read, and the loop would report a missing digit.
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    // off counts the hex digits of this field. s is not advanced yet, because a '.' after them
    // means they are the first IPv4 octet and must be read again as decimal.
    for (; off < s.size(); off++) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      if (off > 3) {
        return std::unexpected(parseAddrError(in, "each colon-separated field must have at most 4 hex digits", s));
      }
      if (acc > 0xFFFF) return std::unexpected(parseAddrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) {
      return std::unexpected(parseAddrError(in, "each colon-separated field must have at least one digit", s));
    }

    if (off < s.size() && s[off] == '.') {
      // A trailing dotted IPv4 address fills the last 4 bytes.
      if (ellipsis < 0 && i != 12) {
        return std::unexpected(
            parseAddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return std::unexpected(
            parseAddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      // The rest is parsed as an address of its own, and that error's whole
      // text is nested: ParseAddr("::ffff:1.2.03.4"): ParseAddr("1.2.03.4"): ...
      if (core::Error err = parseIPv4Fields(s, ip.data() + i)) {
        return std::unexpected(parseAddrError(in, err.message(), s));
      }
      s = {};
      i += 4;
      break;
    }

    // The high byte comes first, so the field "db8" is stored as 0x0d, 0xb8.
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s = s.substr(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::unexpected(parseAddrError(in, "unexpected character, want colon", s));
    // A single ':' at the end is an error, and ruling it out also makes s[0] valid after the step
    // below.
    if (s.size() == 1) return std::unexpected(parseAddrError(in, "colon must be followed by more characters", s));
    s = s.substr(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::unexpected(parseAddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s = s.substr(1);
      // The address may end in "::", as in "1::", so nothing more has to follow.
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return std::unexpected(parseAddrError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return std::unexpected(parseAddrError(in, "address string too short"));
    int n = 16 - i;
    // Runs from the back, because source and target may overlap and a forward copy would overwrite
    // bytes still to be moved.
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; j--) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::unexpected(parseAddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return Addr::From16(ip).WithZone(zone);
}

constexpr char kHexLower[] = "0123456789abcdef";

void appendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

// Writes no leading zeros: 0x0db8 gives "db8". The last digit is always written, so 0 gives "0".
void appendHex16(std::string& out, unsigned v) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 15;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHexLower[d]);
      started = true;
    }
  }
}

void appendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i > 0) out.push_back('.');
    appendDecimal(out, b[i]);
  }
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::V4;
  // Gives IPv4 the byte layout of its IPv6-mapped form, so that As4 and the range tests find the
  // octets at 12 to 15 in both.
  a.b_[10] = 0xff;
  a.b_[11] = 0xff;
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::V6;
  a.b_ = b;
  return a;
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::V4:
      return 32;
    case Kind::V6:
      return 128;
    default:
      return 0;
  }
}

Addr Addr::WithZone(std::string zone) const {
  // Only IPv6 addresses can have a zone; for others the request is ignored.
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  // From4 starts from a fresh Addr, so a zone on the mapped address is lost. ParseIP therefore
  // checks the zone before it unmaps.
  return From4(As4());
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) return {};
  return {b_[12], b_[13], b_[14], b_[15]};
}

bool Addr::IsLoopback() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[12] == 127;
  if (ip.Is6()) {
    return std::all_of(ip.b_.begin(), ip.b_.end() - 1, [](uint8_t x) { return x == 0; }) && ip.b_[15] == 1;
  }
  return false;
}

bool Addr::IsPrivate() const {
  Addr ip = Unmap();
  if (ip.Is4()) {
    const uint8_t* v = ip.b_.data() + 12;
    // The mask keeps the upper four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, while 32 &
    // 0xf0 is 32.
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  // Ignoring the lowest bit accepts both 0xfc and 0xfd, which is fc00::/7.
  if (ip.Is6()) return (ip.b_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[12] == 169 && ip.b_[13] == 254;
  // Ten bits are fixed, so the second byte may be 0x80 to 0xbf (fe80::/10).
  if (ip.Is6()) return ip.b_[0] == 0xfe && (ip.b_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[12] == 224 && ip.b_[13] == 0 && ip.b_[14] == 0;
  // The low half of the second byte is the scope; the flags in the upper half are ignored, so
  // ff12:: matches as well as ff02::.
  if (ip.Is6()) return ip.b_[0] == 0xff && (ip.b_[1] & 0x0f) == 0x02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  if (Is6() && !Is4In6()) return b_[0] == 0xff && (b_[1] & 0x0f) == 0x01;
  return false;
}

bool Addr::IsMulticast() const {
  Addr ip = Unmap();
  // Matches first octets 224 to 239.
  if (ip.Is4()) return (ip.b_[12] & 0xf0) == 0xe0;
  if (ip.Is6()) return ip.b_[0] == 0xff;
  return false;
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == From4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

std::string Addr::String() const {
  std::string out;
  switch (kind_) {
    case Kind::Invalid:
      return "invalid IP";
    case Kind::V4:
      appendV4(out, b_.data() + 12);
      return out;
    case Kind::V6:
      break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendV4(out, b_.data() + 12);
  } else {
    auto group = [&](int i) { return static_cast<unsigned>(b_[2 * i]) << 8 | b_[2 * i + 1]; };
    // The longest run of two or more zero groups, the first on ties.
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; i++) {
      int j = i;
      while (j < 8 && group(j) == 0) j++;
      // Starts inside a run already seen are shorter and cannot replace it, and the strict
      // comparison keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 both runs have length 2,
      // so the result is "2001:db8::1:0:0:1".
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; i++) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the first group after the run, which is written in this same pass without a ':'
        // of its own, as "::" already separates it. A run that reaches the end leaves nothing to
        // write.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out.push_back(':');
      }
      appendHex16(out, group(i));
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  // Length comes first, so invalid addresses (0) sort before IPv4 (32) and IPv4 before IPv6 (128).
  // The zone only decides between equal bytes.
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (auto c = a.b_ <=> b.b_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

core::Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.':
        return parseIPv4(s);
      case ':':
        return parseIPv6(s);
      case '%':
        return std::unexpected(parseAddrError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  return std::unexpected(parseAddrError(s, "unable to parse IP"));
}

std::optional<Addr> AddrFromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return Addr::From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    // A mapped address stays IPv6 here; callers that want the IPv4 form must call Unmap.
    return Addr::From16(a);
  }
  return std::nullopt;
}

std::optional<Addr> ParseIP(std::string_view s) {
  auto a = ParseAddr(s);
  if (!a || !a->Zone().empty()) return std::nullopt;
  return a->Unmap();
}

std::string AddrPort::String() const {
  if (!addr.IsValid()) return "invalid AddrPort";
  if (addr.Is4()) return addr.String() + ":" + std::to_string(port);
  // The brackets keep the port apart from the colons of the address.
  return "[" + addr.String() + "]:" + std::to_string(port);
}

std::optional<AddrPort> AddrPortFromSockaddr(const sockaddr* sa, size_t len) {
  if (sa == nullptr || len < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family;
  // Fields are copied out rather than read through a cast pointer, so the buffer needs no
  // particular alignment. The length is checked against each structure before it is copied.
  std::memcpy(&family, reinterpret_cast<const char*>(sa) + offsetof(sockaddr, sa_family), sizeof family);
  if (family == AF_INET) {
    if (len < sizeof(sockaddr_in)) return std::nullopt;
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    // The address is already in network order, first octet first, and is copied as it is; the port
    // is a number and needs ntohs.
    std::memcpy(b.data(), &in.sin_addr, 4);
    return AddrPort{Addr::From4(b), ntohs(in.sin_port)};
  }
  if (family == AF_INET6) {
    if (len < sizeof(sockaddr_in6)) return std::nullopt;
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    Addr a = Addr::From16(b);
    // The zone is the scope number in decimal, such as "2", not an interface name.
    if (in6.sin6_scope_id != 0) a = a.WithZone(std::to_string(in6.sin6_scope_id));
    return AddrPort{a, ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

Prefix::Prefix(Addr addr, int bits) : addr_(addr.WithZone("")) {
  // A length outside 0 to BitLen() is not stored, so bits_ keeps its initial value. An invalid
  // address is turned away too, although its BitLen() of 0 would admit 0.
  if (addr.IsValid() && bits >= 0 && bits <= addr.BitLen()) bits_ = bits;
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.Zone().empty() || ip.BitLen() != addr_.BitLen()) return false;
  const auto& a = addr_.As16();
  const auto& b = ip.As16();
  int first = addr_.Is4() ? 12 : 0;  // IPv4 bits start at byte 12
  int bits = bits_;
  for (int i = first; i < 16 && bits > 0; i++, bits -= 8) {
    // Whole bytes are compared in full, the last one only in its leading bits. A /12 compares byte
    // 12 with 0xff and byte 13 with 0xff << 4, cut to 0xf0.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] ^ b[i]) & mask) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = addr_.As16();
  int first = addr_.Is4() ? 12 : 0;
  int bits = bits_;
  for (int i = first; i < 16; i++, bits -= 8) {
    if (bits >= 8) continue;
    b[i] &= bits > 0 ? static_cast<uint8_t>(0xff << (8 - bits)) : 0;
  }
  if (addr_.Is4()) return Prefix(Addr::From4({b[12], b[13], b[14], b[15]}), bits_);
  return Prefix(Addr::From16(b), bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

core::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(core::NewError("netip.ParsePrefix(" + core::Quote(s) + "): " + std::string(why)));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return fail(ip.error().message());
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bitsStr = s.substr(slash + 1);
  std::string badBits = "bad bits after slash: " + core::Quote(bitsStr);
  // Decimal digits only: no sign, no leading zero, nothing empty.
  if (bitsStr.empty() || (bitsStr.size() > 1 && (bitsStr[0] < '1' || bitsStr[0] > '9'))) return fail(badBits);
  if (!std::all_of(bitsStr.begin(), bitsStr.end(), [](char c) { return c >= '0' && c <= '9'; })) return fail(badBits);
  // Go's strconv.Atoi refuses values beyond int64 as bad bits; smaller ones
  // above the address length are out of range.
  constexpr std::string_view kMaxInt64 = "9223372036854775807";
  // Both strings have the same length here and hold digits only, so comparing them as text orders
  // them as numbers.
  if (bitsStr.size() > kMaxInt64.size() || (bitsStr.size() == kMaxInt64.size() && bitsStr > kMaxInt64)) {
    return fail(badBits);
  }
  int bits = 0;
  for (char c : bitsStr) {
    bits = bits * 10 + (c - '0');
    // Leaving at the first excess keeps bits small, so int cannot overflow on a long number: "/33"
    // on an IPv4 address goes 3, then 33, and fails.
    if (bits > ip->BitLen()) return fail("prefix length out of range");
  }
  return Prefix(*ip, bits);
}

}  // namespace vemo::net
