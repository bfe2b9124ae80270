#include "velqo/sim/manifest.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <iomanip>
#include <locale>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "velqo/sim/hash.hpp"
#include "velqo/sim/libc_identity.hpp"
#include "velqo/version.hpp"
#include "velqo_sim_build_info.hpp"

namespace velqo::sim {
namespace {

// JSON string escaping. Bytes of 0x80 and above pass through, so UTF-8 text
// survives byte for byte; the remaining control bytes, NUL included, become
// \u00xx so that the document stays strict JSON.
std::string escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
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
          out += c;
        }
    }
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

// Writes all of text to fd, resuming after partial writes and interruptions.
bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates a new file beside path that nobody else can have opened: O_EXCL
// refuses an existing name or a planted link. The name does not grow with
// path's own file name, so a long name cannot push it past the limit.
int create_temporary_beside(const std::string& path, std::string& temporary) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = dir + ".velqo-manifest." + std::to_string(::getpid()) + "." +
                std::to_string(stamp) + "." + std::to_string(attempt) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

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
  j += "    \"libc_version\": " + quote(libc_version) + "\n";
  j += "  },\n";
  j += "  \"determinism\": {\n";
  j += "    \"within_build\": \"bit-identical for the same binary on the same C library\",\n";
  j += "    \"across_platforms\": \"not guaranteed; conformance is to a stated tolerance\"\n";
  j += "  },\n";
  j += "  \"trajectory_hash\": " + quote(trajectory_hash) + "\n";
  j += "}\n";
  return j;
}

// Truncating the target in place would leave a partial document if the
// process or the disk failed half-way; a synced temporary file renamed over
// the target replaces the old document only once the new one is complete.
bool RunManifest::write(const std::string& path) const {
  std::string temporary;
  int fd = -1;
  bool ok = false;
  try {
    const std::string text = to_json();
    fd = create_temporary_beside(path, temporary);
    if (fd >= 0) ok = write_all(fd, text) && ::fsync(fd) == 0;
  } catch (const std::exception&) {
    // Only allocation can throw, and only before the file exists.
  }
  if (fd < 0) return false;
  // A failed close may mean lost data: not a document to put in place.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace velqo::sim
