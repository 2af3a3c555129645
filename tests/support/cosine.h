// Vectors at a chosen cosine with a given one, so that a test can store
// points whose search scores against a question's stand-in embedding are
// known in advance: s·q̂ + √(1−s²)·û, where û is a unit vector orthogonal
// to q drawn from a seed (different seeds give different directions).
//
// Pure functions; safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace vemo::testsupport {

// A unit vector whose cosine with q is s (clamped to [-1, 1]). q must not be
// all zeros and must have at least two elements.
inline std::vector<float> VectorAtCosine(std::span<const float> q, double s, uint64_t seed) {
  const size_t n = q.size();
  std::vector<double> qh(q.begin(), q.end());
  double norm = 0;
  for (double x : qh) norm += x * x;
  norm = std::sqrt(norm);
  for (double& x : qh) x /= norm;
  // A seeded direction (splitmix64), made orthogonal to q̂ by one
  // Gram–Schmidt step, then normalised.
  std::vector<double> u(n);
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (double& x : u) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    x = static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53) - 0.5;
  }
  double dot = 0;
  for (size_t i = 0; i < n; ++i) dot += u[i] * qh[i];
  double un = 0;
  for (size_t i = 0; i < n; ++i) {
    u[i] -= dot * qh[i];
    un += u[i] * u[i];
  }
  un = std::sqrt(un);
  const double c = std::fmax(-1.0, std::fmin(1.0, s));
  const double r = std::sqrt(1 - c * c);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(c * qh[i] + r * u[i] / un);
  return out;
}

}  // namespace vemo::testsupport
