#include "velqo/sim/manifest.hpp"

#include <cmath>
#include <cstddef>
#include <exception>
#include <iomanip>
#include <locale>
#include <sstream>

#include "document_file.hpp"
#include "velqo/sim/hash.hpp"
#include "velqo/sim/libc_identity.hpp"
#include "velqo/sim/maths_fingerprint.hpp"
#include "velqo/version.hpp"
#include "velqo_sim_build_info.hpp"

namespace velqo::sim {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and code points above
// U+10FFFF included). Table 3-7 of the Unicode Standard, chapter 3.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U;
  };
  const unsigned lead = at(i);
  const auto in = [](unsigned byte, unsigned lo, unsigned hi) { return lo <= byte && byte <= hi; };
  if (lead < 0x80) return 1;
  if (in(lead, 0xC2, 0xDF)) return in(at(i + 1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF) && in(at(i + 3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// JSON string escaping. Well-formed UTF-8 passes through byte for byte; each
// byte that does not start a well-formed sequence becomes U+FFFD, so the
// document is valid UTF-8 whatever a native caller put in a name. The
// remaining control bytes, NUL included, become \u00xx so that the document
// stays strict JSON.
std::string escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xfU];
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  return out;
}

std::string quote(const std::string& text) { return "\"" + escape(text) + "\""; }

// "%.17g" in the classic locale whatever the process locale, so the decimal
// separator is always a point. JSON has no infinity or NaN: those are null.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::setprecision(17) << v;
  return out.str();
}

std::string number(std::uint64_t v) { return std::to_string(v); }

}  // namespace

void RunManifest::capture_build_info() {
  velqo_core_version = kVersion;
  compiler_id = build_info::kCompilerId;
  compiler_version = build_info::kCompilerVersion;
  cxx_flags = build_info::kCxxFlags;
  build_type = build_info::kBuildType;
  system_name = build_info::kSystemName;
  system_processor = build_info::kSystemProcessor;
  git_sha = build_info::kGitSha;
  LibcIdentity libc = libc_identity();
  libc_id = std::move(libc.id);
  libc_version = std::move(libc.version);
}

void RunManifest::capture_maths(Maths mode) {
  maths_fingerprint = sim::maths_fingerprint(mode);
  maths = to_string(mode);
}

std::string RunManifest::configuration_digest() const {
  TrajectoryHash h;
  h.update(velqo_core_version);
  h.update(schema_version);
  h.update(dt);
  h.update(integrator);
  h.update_u64(master_seed);
  for (const AgentManifest& a : agents) {
    h.update(a.name);
    h.update(a.tier);
    h.update(a.params_digest);
    h.update_u64(a.seed);
  }
  h.update(compiler_id);
  h.update(compiler_version);
  h.update(cxx_flags);
  h.update(build_type);
  h.update(system_name);
  h.update(system_processor);
  h.update(git_sha);
  h.update(libc_id);
  h.update(libc_version);
  h.update(maths);
  h.update(maths_fingerprint);
  // R1 runs keep the digest they always had; another revision is folded in.
  if (model_revision != 1) h.update_u64(static_cast<std::uint64_t>(model_revision));
  // So are runs without contact; with it, its settings and the bodies.
  if (contact != "off") {
    h.update(contact);
    h.update(restitution);
    h.update(contact_friction);
    for (const AgentManifest& a : agents) {
      h.update(a.body_length);
      h.update(a.body_width);
    }
  }
  return h.hex();
}

std::string RunManifest::to_json() const {
  std::string j;
  j += "{\n";
  j += "  \"velqo_core_version\": " + quote(velqo_core_version) + ",\n";
  j += "  \"schema_version\": " + quote(schema_version) + ",\n";
  j += "  \"configuration_digest\": " + quote(configuration_digest()) + ",\n";
  j += "  \"run\": {\n";
  j += "    \"dt\": " + number(dt) + ",\n";
  j += "    \"steps\": " + number(steps) + ",\n";
  j += "    \"duration\": " + number(static_cast<double>(steps) * dt) + ",\n";
  j += "    \"integrator\": " + quote(integrator) + ",\n";
  j += "    \"master_seed\": " + number(master_seed) + ",\n";
  if (contact != "off") {
    j += "    \"contact\": " + quote(contact) + ",\n";
    j += "    \"restitution\": " + number(restitution) + ",\n";
    j += "    \"contact_friction\": " + number(contact_friction) + ",\n";
  }
  j += std::string("    \"ground_truth_enabled\": ") + (ground_truth_enabled ? "true" : "false") +
       "\n";
  j += "  },\n";
  j += "  \"agents\": [\n";
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const AgentManifest& a = agents[i];
    const std::string hash =
        i < agent_trajectory_hashes.size() ? agent_trajectory_hashes[i] : std::string();
    j += "    {\n";
    j += "      \"name\": " + quote(a.name) + ",\n";
    j += "      \"tier\": " + quote(a.tier) + ",\n";
    j += "      \"params_digest\": " + quote(a.params_digest) + ",\n";
    j += "      \"seed\": " + number(a.seed) + ",\n";
    if (contact != "off") {
      j += "      \"body_length\": " + number(a.body_length) + ",\n";
      j += "      \"body_width\": " + number(a.body_width) + ",\n";
    }
    j += "      \"trajectory_hash\": " + quote(hash) + "\n";
    j += i + 1 < agents.size() ? "    },\n" : "    }\n";
  }
  j += "  ],\n";
  j += "  \"build\": {\n";
  j += "    \"compiler_id\": " + quote(compiler_id) + ",\n";
  j += "    \"compiler_version\": " + quote(compiler_version) + ",\n";
  j += "    \"cxx_flags\": " + quote(cxx_flags) + ",\n";
  j += "    \"build_type\": " + quote(build_type) + ",\n";
  j += "    \"system_name\": " + quote(system_name) + ",\n";
  j += "    \"system_processor\": " + quote(system_processor) + ",\n";
  j += "    \"git_sha\": " + quote(git_sha) + ",\n";
  j += "    \"libc_id\": " + quote(libc_id) + ",\n";
  j += "    \"libc_version\": " + quote(libc_version) + ",\n";
  j += "    \"maths\": " + quote(maths) + ",\n";
  j += "    \"maths_fingerprint\": " + quote(maths_fingerprint) + ",\n";
  j += "    \"model_revision\": " + std::to_string(model_revision) + "\n";
  j += "  },\n";
  // What the record entitles two parties to expect, by maths mode: the C
  // library's routines vary by library and processor, velqo's own do not.
  j += "  \"determinism\": {\n";
  if (maths == to_string(Maths::kPortable)) {
    j += "    \"within_build\": \"bit-identical for the same binary\",\n";
    j += "    \"across_platforms\": \"bit-identical on 64-bit IEEE-754 platforms (velqo's own "
         "maths routines)\"\n";
  } else {
    j += "    \"within_build\": \"bit-identical for the same binary on the same C library\",\n";
    j += "    \"across_platforms\": \"not guaranteed; conformance is to a stated tolerance\"\n";
  }
  j += "  },\n";
  j += "  \"trajectory_hash\": " + quote(trajectory_hash) + "\n";
  j += "}\n";
  return j;
}

bool RunManifest::write(const std::string& path) const {
  try {
    save(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void RunManifest::save(const std::string& path) const { internal::write_document(path, to_json()); }

}  // namespace velqo::sim
