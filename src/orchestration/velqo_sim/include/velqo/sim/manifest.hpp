// What was simulated and what it was simulated with: the run's configuration,
// a parameter digest per agent, the build, the C library, and the resulting
// hashes. A snapshot: nothing in it refers back to the simulation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velqo/maths_mode.hpp"

namespace velqo::sim {

struct AgentManifest {
  std::string name;           // the agent's name
  std::string tier;           // to_string(Tier) of the agent's model
  std::string params_digest;  // 16 hex digits over the model's parameter set
  std::uint64_t seed = 0;     // derive_seed(master_seed, index)
  // The body contact sees; recorded and digested only when the run has contact.
  double body_length = 0.45;  // [m]
  double body_width = 0.22;   // [m]
};

struct RunManifest {
  std::string velqo_core_version;
  std::string schema_version;  // free text from the configuration
  double dt = 0.001;           // [s]
  std::uint64_t steps = 0;     // step count when the manifest was taken
  std::string integrator;      // to_string(Integrator)
  std::uint64_t master_seed = 0;
  std::vector<AgentManifest> agents;  // in index order
  // Build information, compiled in from the build system.
  std::string compiler_id;
  std::string compiler_version;
  std::string cxx_flags;
  std::string build_type;
  std::string system_name;
  std::string system_processor;
  std::string git_sha;  // 40 hex digits, or "unknown" outside a git checkout
  // The C library the run executed against, read at run time: the trajectory
  // hash tracks the maths library.
  std::string libc_id;
  std::string libc_version;
  // The maths the run's models and streams computed with: to_string(Maths),
  // and the fingerprint of that mode's routines in the process that took the
  // manifest (see velqo/sim/maths_fingerprint.hpp). Two runs whose C library
  // name and version agree can still differ here, and then disagree.
  std::string maths;
  std::string maths_fingerprint;
  // The formulas the run's models stepped with: static_cast of Revision (1
  // or 2). Manifests written before revisions existed have none: R1.
  std::int32_t model_revision = 1;
  // What the run did where bodies touched: to_string(Contact). Runs without
  // contact ("off") keep the document and the digest they always had; with it,
  // the settings and each agent's body are written and digested.
  std::string contact = "off";
  double restitution = 0.2;                          // [-]
  double contact_friction = 0.5;                     // [-]
  std::vector<std::string> agent_trajectory_hashes;  // parallel to agents
  std::string trajectory_hash;                       // combined hash
  bool ground_truth_enabled = true;

  // Fills velqo_core_version, the seven build fields, libc_id and
  // libc_version, overwriting whatever they held.
  void capture_build_info();

  // Fills maths and maths_fingerprint for the mode, overwriting whatever they
  // held. Throws std::invalid_argument for a value outside Maths.
  void capture_maths(Maths mode);

  // Digest of the setup, excluding the result (steps and hashes are not
  // covered), so it does not change as a run proceeds.
  std::string configuration_digest() const;

  // The fixed-layout JSON document: 34 + 7n lines, each ending in a line feed;
  // with contact 3 + 2n more (the settings in "run", a body per agent).
  // Numbers are formatted independently of the process locale; a non-finite
  // real is written as null. Text fields are emitted as valid UTF-8 whatever
  // bytes they hold: each byte that does not start a well-formed UTF-8
  // sequence is written as U+FFFD.
  std::string to_json() const;

  // Puts the document at path. A missing path or a regular file gets a
  // complete new file: written beside it, synced and renamed over it, so a
  // truncated document never replaces a good one; a replaced file keeps its
  // permission bits, and a symbolic link to a regular file stays a link while
  // the file it names is replaced. A target that is not a regular file (a
  // device, a FIFO, /dev/stdout) is written in place, never replaced; a
  // directory, an empty path or one containing a NUL byte is refused. Throws
  // std::system_error with the errno of the failure; on failure the old
  // document is left as it was and no temporary file remains.
  void save(const std::string& path) const;

  // As save, but reports failure as false instead of throwing.
  bool write(const std::string& path) const;
};

}  // namespace velqo::sim
