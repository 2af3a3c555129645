// IP addresses and prefixes with the semantics of Go's net/netip: an Addr is
// an IPv4 address, an IPv6 address (possibly an IPv4-mapped one) with an
// optional zone, or the invalid zero value; a Prefix is an Addr and a bit
// count. Also the older net.ParseIP acceptance and sockaddr conversion.
// Plain value types and pure functions; safe to share read-only.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

struct sockaddr;

namespace vemo::net {

class Addr {
 public:
  // The invalid address (Go's zero Addr).
  Addr() = default;

  static Addr From4(const std::array<uint8_t, 4>& b);
  // An IPv6 address; an IPv4-mapped value stays IPv6 (Is4In6).
  static Addr From16(const std::array<uint8_t, 16>& b);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback() { return From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); }

  bool IsValid() const { return kind_ != Kind::Invalid; }
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // 32 for IPv4, 128 for IPv6, 0 when invalid.
  int BitLen() const;
  // The IPv6 zone, "" for none and for IPv4.
  const std::string& Zone() const { return zone_; }
  // The address with the zone replaced; IPv4 and invalid addresses are
  // returned unchanged (they cannot have one).
  Addr WithZone(std::string zone) const;
  // An IPv4-mapped address as its IPv4 address (zone dropped); any other
  // address unchanged.
  Addr Unmap() const;

  // The 16-byte form (IPv4 as ::ffff:a.b.c.d); zeros when invalid.
  const std::array<uint8_t, 16>& As16() const { return b_; }
  // The IPv4 bytes of an Is4() or Is4In6() address; zeros otherwise.
  std::array<uint8_t, 4> As4() const;

  // Classification as Go's netip; IPv4-mapped addresses are classified as
  // their IPv4 address except by IsInterfaceLocalMulticast.
  bool IsLoopback() const;                 // 127/8, ::1
  bool IsPrivate() const;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;         // 169.254/16, fe80::/10
  bool IsLinkLocalMulticast() const;       // 224.0.0/24, ff02::/16 (any flags)
  bool IsInterfaceLocalMulticast() const;  // ff01::/16 (any flags), IPv6 only
  bool IsMulticast() const;                // 224/4, ff00::/8
  // Exactly 0.0.0.0 or :: (no zone, not the mapped form).
  bool IsUnspecified() const;
  // Valid, not unspecified, not 255.255.255.255, not loopback, multicast or
  // link-local unicast. Private addresses count as global unicast.
  bool IsGlobalUnicast() const;

  // Go's text: "1.2.3.4", RFC 5952 IPv6 ("2001:db8::1", longest run of two
  // or more zero groups compressed, first on ties), "::ffff:1.2.3.4" for
  // the mapped form, "%zone" appended, "invalid IP" for the zero value.
  std::string String() const;

  // Go's Addr.Compare: by bit length, then address bytes, then zone.
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);
  friend bool operator==(const Addr& a, const Addr& b) = default;

 private:
  enum class Kind : uint8_t { Invalid, V4, V6 };
  Kind kind_ = Kind::Invalid;
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

// Go's netip.ParseAddr: "1.2.3.4", "2001:db8::1", "fe80::1%eth0",
// "::ffff:1.2.3.4". IPv4 fields with a leading zero, short forms ("127.1"),
// hex and decimal forms are refused. Errors read
// `ParseAddr("010.0.0.1"): IPv4 field has octet with leading zero`.
core::Result<Addr> ParseAddr(std::string_view s);

// Go's netip.AddrFromSlice: 4 bytes give IPv4, 16 bytes IPv6; any other
// length gives nullopt.
std::optional<Addr> AddrFromBytes(std::span<const uint8_t> b);

// Go's net.ParseIP acceptance: as ParseAddr but a zone is refused, and an
// IPv4-mapped address comes back as its IPv4 address (net.IP keeps both in
// one 16-byte form). nullopt when s is not an IP address.
std::optional<Addr> ParseIP(std::string_view s);

// An address and a port, as a socket sees them.
struct AddrPort {
  Addr addr;
  uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; mapped IPv6 addresses are
  // bracketed ("[::ffff:1.2.3.4]:80") as Go does; "invalid AddrPort" when
  // the address is invalid.
  std::string String() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The address of an AF_INET or AF_INET6 socket address. A non-zero IPv6
// scope id becomes the zone in decimal (Go uses the interface name when it
// can look one up; the number names the same scope). nullopt for other
// families or a length too short for the family.
std::optional<AddrPort> AddrPortFromSockaddr(const sockaddr* sa, size_t len);

class Prefix {
 public:
  // The invalid prefix.
  Prefix() = default;
  // Go's PrefixFrom: addr and bits as given (not masked, zone dropped);
  // invalid (Bits() == -1) when addr is invalid or bits is outside
  // 0..addr.BitLen().
  Prefix(Addr addr, int bits);

  const Addr& addr() const { return addr_; }
  // The bit count, or -1 when invalid.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  // Whether ip lies in the prefix. False when either side is invalid, when
  // ip has a zone, and across families (an IPv4 prefix does not contain
  // ::ffff:a.b.c.d).
  bool Contains(const Addr& ip) const;
  // The prefix with the host bits of its address cleared; invalid stays
  // invalid.
  Prefix Masked() const;
  // "10.0.0.0/8", "fc00::/7"; "invalid Prefix" when invalid.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// Go's netip.ParsePrefix: "<addr>/<bits>" with bits in decimal without sign
// or leading zero. The address is kept as written (not masked). Errors read
// `netip.ParsePrefix("1.2.3.4/33"): prefix length out of range`, and also
// `no '/'`, `bad bits after slash: "x"`, `IPv6 zones cannot be present in a
// prefix` or the ParseAddr error.
core::Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace vemo::net
