// The run manifest: its fields, digests, JSON document and file writing, and
// the C library identity it records.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <gtest/gtest.h>

#include "params_digest.hpp"
#include "scratch_dir.hpp"
#include "sim_test_support.hpp"
#include "velqo/sim/libc_identity.hpp"
#include "velqo/sim/manifest.hpp"
#include "velqo/sim/maths_fingerprint.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/version.hpp"

namespace velqo::sim {
namespace {

using test::directory_entries;
using test::read_file;
using test::ScratchDir;
using test::wandering_agent;

// Digest of a default-constructed VehicleParams, pinned as a literal so that a changed default
// value or a change in what the digest folds fails these tests. LayoutWithTwoAgents repeats the
// same digits inside its expected JSON, so the two have to be updated together.
constexpr const char* kDefaultParamsDigest = "7babfa471934f533";

// Takes the digest by way of a Simulation: the parameters go in with one agent and come back in
// the manifest's first agent entry. This covers the path from AgentSpec to manifest, whereas
// EveryFieldChangesIt calls params_digest directly.
std::string params_digest_of(const VehicleParams& p) {
  Simulation sim(SimulationConfig{});
  AgentSpec spec;
  spec.params = p;
  sim.add_agent(spec);
  return sim.manifest().agents.at(0).params_digest;
}

// A manifest with every field fixed, independent of the build.
RunManifest fixed_manifest(std::size_t agents) {
  // ground_truth_enabled and model_revision are left at their defaults; run_block expects true for
  // the first and kTail expects 1 for the second.
  RunManifest m;
  m.velqo_core_version = "0.2.0";
  m.schema_version = "s1";
  m.dt = 0.001;
  m.steps = 5000;
  m.integrator = "rk4";
  m.master_seed = 20260801;
  for (std::size_t i = 0; i < agents; ++i) {
    // Agent i is named "car" plus i and has seed 10 + i, so two agents give car0 with 10 and car1
    // with 11. The placeholder hash is fifteen zeros followed by i, which is sixteen digits long
    // for i below 10.
    m.agents.push_back({"car" + std::to_string(i), "L1_Bicycle", kDefaultParamsDigest, 10 + i});
    m.agent_trajectory_hashes.push_back("000000000000000" + std::to_string(i));
  }
  m.compiler_id = "GNU";
  m.compiler_version = "12.2.0";
  m.cxx_flags = "-O2 -g -DNDEBUG -ffp-contract=off";
  m.build_type = "RelWithDebInfo";
  m.system_name = "Linux";
  m.system_processor = "x86_64";
  m.git_sha = "0123456789abcdef0123456789abcdef01234567";
  m.libc_id = "glibc";
  m.libc_version = "2.36";
  m.maths = "c_library";
  m.maths_fingerprint = "89abcdef01234567";
  m.trajectory_hash = "fedcba9876543210";
  return m;
}

TEST(Manifest, SnapshotOfTheSimulation) {
  SimulationConfig config;
  config.master_seed = 77;
  config.integrator = Integrator::kSemiImplicitEuler;
  config.schema_version = "track-v3";
  Simulation sim(config);
  sim.add_agent(wandering_agent("a"));
  sim.add_agent(wandering_agent("", Tier::L0_Kinematic));  // no name is made up

  const RunManifest fresh = sim.manifest();
  EXPECT_EQ(fresh.steps, 0u);
  // Before the first step each agent's hash still has the value of a hash that has folded nothing,
  // the same one the simulation without agents reports at the end of this test.
  for (const std::string& h : fresh.agent_trajectory_hashes) EXPECT_EQ(h, "cbf29ce484222325");

  sim.run(10);
  const RunManifest m = sim.manifest();
  // Running on to step 20 before the checks is what gives them force: a manifest that referred to
  // live state would show 20 steps, and its trajectory hash would equal the simulation's current
  // one instead of differing from it.
  sim.run(10);  // later steps do not reach the snapshot
  EXPECT_EQ(m.velqo_core_version, kVersion);
  EXPECT_EQ(m.velqo_core_version, "0.2.0");
  EXPECT_EQ(m.schema_version, "track-v3");
  EXPECT_EQ(m.dt, 0.001);
  EXPECT_EQ(m.steps, 10u);
  EXPECT_EQ(m.integrator, "semi_implicit_euler");
  EXPECT_EQ(m.master_seed, 77u);
  EXPECT_TRUE(m.ground_truth_enabled);
  EXPECT_EQ(m.maths, "c_library");
  EXPECT_EQ(m.maths_fingerprint, maths_fingerprint(Maths::kCLibrary));
  ASSERT_EQ(m.agents.size(), 2u);
  ASSERT_EQ(m.agent_trajectory_hashes.size(), 2u);
  EXPECT_EQ(m.agents[0].name, "a");
  EXPECT_EQ(m.agents[1].name, "");
  EXPECT_EQ(m.agents[0].tier, "L1_Bicycle");
  EXPECT_EQ(m.agents[1].tier, "L0_Kinematic");
  for (std::size_t i = 0; i < 2; ++i) {
    // An agent's seed depends on the master seed and its index, here (77, 0) and (77, 1), and not
    // on its name or tier. The parameter digest ignores the tier too: the L1 and the L0 agent
    // share the default one.
    EXPECT_EQ(m.agents[i].seed, derive_seed(77, i));
    EXPECT_EQ(m.agents[i].params_digest, kDefaultParamsDigest);
    EXPECT_NE(m.agent_trajectory_hashes[i], "cbf29ce484222325");
  }
  EXPECT_NE(m.trajectory_hash, sim.trajectory_hash());

  const RunManifest empty = Simulation(SimulationConfig{}).manifest();
  EXPECT_TRUE(empty.agents.empty());
  EXPECT_TRUE(empty.agent_trajectory_hashes.empty());
  EXPECT_EQ(empty.trajectory_hash, "cbf29ce484222325");
}

TEST(Manifest, BuildInformationComesFromTheBuild) {
  RunManifest m;
  // A value that could not come from the build, so the hash check further down shows that
  // capture_build_info overwrites a field that is already set.
  m.git_sha = "stale";
  m.capture_build_info();
  EXPECT_EQ(m.velqo_core_version, kVersion);
  EXPECT_FALSE(m.compiler_id.empty());
  EXPECT_FALSE(m.compiler_version.empty());
  EXPECT_FALSE(m.system_name.empty());
  EXPECT_FALSE(m.system_processor.empty());
  // Without this flag a compiler may fuse a multiply and an add into one operation with a single
  // rounding, which changes result bits, so the manifest has to show that it was in force.
  EXPECT_NE(m.cxx_flags.find("-ffp-contract=off"), std::string::npos) << m.cxx_flags;
  // The configuration's own flags first; a sanitizer build records its
  // sanitizer flags after these.
  const std::string config_flags = VELQO_TEST_CONFIG_FLAGS;
  if (!config_flags.empty()) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. With
    // configuration flags "-O2 -g" the recorded flags must begin "-O2 -g -ffp-contract=off", and
    // whatever follows is accepted.
    EXPECT_EQ(m.cxx_flags.rfind(config_flags + " -ffp-contract=off", 0), 0u) << m.cxx_flags;
  }
  // An empty string would pass this digit test as well; the length condition below rejects it. Git
  // object names are 40 hex digits with SHA-1 and 64 with SHA-256, and "unknown" is the one other
  // accepted value.
  const bool hex_digits = m.git_sha.find_first_not_of("0123456789abcdef") == std::string::npos;
  EXPECT_TRUE(m.git_sha == "unknown" ||
              (hex_digits && (m.git_sha.size() == 40 || m.git_sha.size() == 64)))
      << m.git_sha;
#if defined(__GLIBC__)
  EXPECT_EQ(m.libc_id, "glibc");
  EXPECT_EQ(m.libc_version, gnu_get_libc_version());
#endif
  // Runs on any C library, unlike the glibc block above: the manifest must agree with
  // libc_identity, and the id must not be empty. An empty version is not ruled out here.
  const LibcIdentity libc = libc_identity();
  EXPECT_EQ(m.libc_id, libc.id);
  EXPECT_EQ(m.libc_version, libc.version);
  EXPECT_FALSE(libc.id.empty());
}

// The mode of the configuration, and the fingerprint of that mode's routines
// in this process; capture_maths overwrites both.
TEST(Manifest, MathsComesFromTheConfiguration) {
  for (const Maths mode : {Maths::kCLibrary, Maths::kPortable}) {
    SimulationConfig config;
    config.maths = mode;
    Simulation sim(config);
    sim.add_agent(wandering_agent("a"));
    const RunManifest m = sim.manifest();
    EXPECT_EQ(m.maths, to_string(mode));
    EXPECT_EQ(m.maths_fingerprint, maths_fingerprint(mode));
    EXPECT_EQ(m.maths_fingerprint.size(), 16u);
  }
  RunManifest m = fixed_manifest(0);
  m.capture_maths(Maths::kPortable);
  EXPECT_EQ(m.maths, "portable");
  EXPECT_EQ(m.maths_fingerprint, maths_fingerprint(Maths::kPortable));
  // The cast gives a value that names no mode. The call must throw before it touches the mode
  // field, so the manifest still says "portable" from the successful capture above.
  EXPECT_THROW(m.capture_maths(static_cast<Maths>(2)), std::invalid_argument);
  EXPECT_EQ(m.maths, "portable");
}

TEST(ParamsDigest, DefaultsAndSensitivity) {
  EXPECT_EQ(params_digest_of(VehicleParams{}), kDefaultParamsDigest);

  VehicleParams negative_zero;
  // Negative zero compares equal to zero but has a different sign bit. Parameter sets that differ
  // only in that sign must share a digest, so the digest cannot be taken from the raw bits of the
  // field.
  negative_zero.lsd_preload = -0.0;
  EXPECT_EQ(params_digest_of(negative_zero), kDefaultParamsDigest);

  VehicleParams v_eps;
  v_eps.v_eps = 0.25;
  VehicleParams provenance;
  provenance.provenance = Provenance::kMeasured;
  VehicleParams rear_tyre;
  rear_tyre.tyre_rear.curvature_e = 0.5;
  VehicleParams layout;
  layout.layout = DriveLayout::kAllWheelDrive;
  // One change each to a plain number, an enum, a nested tyre coefficient and the drive layout.
  // Each set is compared with the defaults, and the check after the loop also compares two of the
  // changed sets with each other.
  for (const VehicleParams& p : {v_eps, provenance, rear_tyre, layout}) {
    EXPECT_NE(params_digest_of(p), kDefaultParamsDigest);
  }
  EXPECT_NE(params_digest_of(v_eps), params_digest_of(provenance));
}

// One row per parameter field, tyre coefficients included, in digest order:
// each change alone must change the digest, differently from every other, and
// make the set no longer identical to the defaults.
// The rows must name exactly the fields the digest lists, so a field added to
// the list without a row here fails too.
TEST(ParamsDigest, EveryFieldChangesIt) {
  const struct {
    const char* field;
    // Lambdas without captures convert to this plain function pointer, so the table needs no
    // std::function. A row must really move its field off the default: numbers are shifted by 1.0,
    // while the enum rows name a value other than the default one.
    void (*change)(VehicleParams&);
  } rows[] = {
      {"mass", [](VehicleParams& p) { p.mass += 1.0; }},
      {"izz", [](VehicleParams& p) { p.izz += 1.0; }},
      {"ixx", [](VehicleParams& p) { p.ixx += 1.0; }},
      {"iyy", [](VehicleParams& p) { p.iyy += 1.0; }},
      {"lf", [](VehicleParams& p) { p.lf += 1.0; }},
      {"lr", [](VehicleParams& p) { p.lr += 1.0; }},
      {"track_front", [](VehicleParams& p) { p.track_front += 1.0; }},
      {"track_rear", [](VehicleParams& p) { p.track_rear += 1.0; }},
      {"h_cog", [](VehicleParams& p) { p.h_cog += 1.0; }},
      {"wheel_radius", [](VehicleParams& p) { p.wheel_radius += 1.0; }},
      {"c_alpha_f", [](VehicleParams& p) { p.c_alpha_f += 1.0; }},
      {"c_alpha_r", [](VehicleParams& p) { p.c_alpha_r += 1.0; }},
      {"mu_clip", [](VehicleParams& p) { p.mu_clip += 1.0; }},
      {"tyre_front.mu_y0", [](VehicleParams& p) { p.tyre_front.mu_y0 += 1.0; }},
      {"tyre_front.mu_x0", [](VehicleParams& p) { p.tyre_front.mu_x0 += 1.0; }},
      {"tyre_front.k_mu", [](VehicleParams& p) { p.tyre_front.k_mu += 1.0; }},
      {"tyre_front.relax_length", [](VehicleParams& p) { p.tyre_front.relax_length += 1.0; }},
      {"tyre_front.shape_c", [](VehicleParams& p) { p.tyre_front.shape_c += 1.0; }},
      {"tyre_front.curvature_e", [](VehicleParams& p) { p.tyre_front.curvature_e += 1.0; }},
      {"tyre_rear.mu_y0", [](VehicleParams& p) { p.tyre_rear.mu_y0 += 1.0; }},
      {"tyre_rear.mu_x0", [](VehicleParams& p) { p.tyre_rear.mu_x0 += 1.0; }},
      {"tyre_rear.k_mu", [](VehicleParams& p) { p.tyre_rear.k_mu += 1.0; }},
      {"tyre_rear.relax_length", [](VehicleParams& p) { p.tyre_rear.relax_length += 1.0; }},
      {"tyre_rear.shape_c", [](VehicleParams& p) { p.tyre_rear.shape_c += 1.0; }},
      {"tyre_rear.curvature_e", [](VehicleParams& p) { p.tyre_rear.curvature_e += 1.0; }},
      {"c_kappa", [](VehicleParams& p) { p.c_kappa += 1.0; }},
      {"accel_max", [](VehicleParams& p) { p.accel_max += 1.0; }},
      {"decel_max", [](VehicleParams& p) { p.decel_max += 1.0; }},
      {"v_max", [](VehicleParams& p) { p.v_max += 1.0; }},
      {"layout", [](VehicleParams& p) { p.layout = DriveLayout::kAllWheelDrive; }},
      {"differential", [](VehicleParams& p) { p.differential = Differential::kSpool; }},
      {"lsd_preload", [](VehicleParams& p) { p.lsd_preload += 1.0; }},
      {"torque_stall", [](VehicleParams& p) { p.torque_stall += 1.0; }},
      {"omega_free", [](VehicleParams& p) { p.omega_free += 1.0; }},
      {"torque_per_amp", [](VehicleParams& p) { p.torque_per_amp += 1.0; }},
      {"drive_efficiency", [](VehicleParams& p) { p.drive_efficiency += 1.0; }},
      {"current_max", [](VehicleParams& p) { p.current_max += 1.0; }},
      {"regen_current_max", [](VehicleParams& p) { p.regen_current_max += 1.0; }},
      {"pack_nominal_v", [](VehicleParams& p) { p.pack_nominal_v += 1.0; }},
      {"pack_v_full", [](VehicleParams& p) { p.pack_v_full += 1.0; }},
      {"pack_v_empty", [](VehicleParams& p) { p.pack_v_empty += 1.0; }},
      {"pack_capacity_ah", [](VehicleParams& p) { p.pack_capacity_ah += 1.0; }},
      {"pack_internal_resistance", [](VehicleParams& p) { p.pack_internal_resistance += 1.0; }},
      {"steer_max", [](VehicleParams& p) { p.steer_max += 1.0; }},
      {"steer_rate_max", [](VehicleParams& p) { p.steer_rate_max += 1.0; }},
      {"steer_bandwidth", [](VehicleParams& p) { p.steer_bandwidth += 1.0; }},
      {"steer_damping", [](VehicleParams& p) { p.steer_damping += 1.0; }},
      {"drag_coeff", [](VehicleParams& p) { p.drag_coeff += 1.0; }},
      {"roll_resist", [](VehicleParams& p) { p.roll_resist += 1.0; }},
      {"v_eps", [](VehicleParams& p) { p.v_eps += 1.0; }},
      {"provenance", [](VehicleParams& p) { p.provenance = Provenance::kMeasured; }},
  };

  std::vector<std::string> listed;
  VehicleParams defaults;
  // Collects the field names as the digest's own visitor reports them. A tyre member is expanded
  // into its coefficients with a dotted prefix, so tyre_front yields "tyre_front.mu_y0" and so on,
  // matching the spelling in the rows.
  visit_params_fields(defaults, [&listed](const char* name, const auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, TyreCoefficients>) {
      visit_tyre_fields(field, [&listed, name](const char* coefficient, double) {
        listed.push_back(std::string(name) + "." + coefficient);
      });
    } else {
      listed.push_back(name);
    }
  });
  std::vector<std::string> named;
  for (const auto& row : rows) named.push_back(row.field);
  // Comparing vectors checks order as well as content, so a row that is missing, surplus, misspelt
  // or out of sequence fails here.
  EXPECT_EQ(named, listed);

  // The set starts with the default digest and gains one per row. insert reports false in .second
  // when the digest is already there, so a single check catches both a change that has no effect
  // and a collision with an earlier row.
  std::set<std::string> digests{params_digest(VehicleParams{})};
  EXPECT_EQ(*digests.begin(), kDefaultParamsDigest);
  for (const auto& row : rows) {
    VehicleParams p;
    row.change(p);
    EXPECT_TRUE(digests.insert(params_digest(p)).second) << row.field;
    EXPECT_FALSE(identical_params(p, VehicleParams{})) << row.field;
  }
}

TEST(ConfigurationDigest, CoversTheSetupNotTheResult) {
  // Sets the four inputs that the comparisons below vary one at a time; the rest stays at the
  // configuration defaults and the agent that wandering_agent makes.
  auto build = [](std::uint64_t seed, double dt, const char* name, const char* schema) {
    SimulationConfig config;
    config.master_seed = seed;
    config.dt = dt;
    config.schema_version = schema;
    Simulation sim(config);
    sim.add_agent(wandering_agent(name));
    return sim;
  };
  Simulation sim = build(1, 0.001, "a", "v1");
  const std::string digest = sim.manifest().configuration_digest();
  // A thousand steps change the step count and the trajectory hashes in the manifest, yet the
  // configuration digest must stay as it was before the run.
  sim.run(1000);
  EXPECT_EQ(sim.manifest().configuration_digest(), digest);

  EXPECT_NE(build(2, 0.001, "a", "v1").manifest().configuration_digest(), digest);
  EXPECT_NE(build(1, 0.002, "a", "v1").manifest().configuration_digest(), digest);
  EXPECT_NE(build(1, 0.001, "b", "v1").manifest().configuration_digest(), digest);
  EXPECT_NE(build(1, 0.001, "a", "v2").manifest().configuration_digest(), digest);
  // Differs from the reference setup in its maths mode alone. dt is not set because the default is
  // already 0.001, the value that build received.
  SimulationConfig portable;
  portable.master_seed = 1;
  portable.schema_version = "v1";
  portable.maths = Maths::kPortable;
  Simulation portable_sim(portable);
  portable_sim.add_agent(wandering_agent("a"));
  EXPECT_NE(portable_sim.manifest().configuration_digest(), digest);

  // Field order, forms and the absence of separators, recomputed by hand.
  const RunManifest m = fixed_manifest(1);
  // Strings are folded without a separator or length, so neighbouring fields can be joined in one
  // update: "0.2.0s1" is the core version followed by the schema version. Numbers go through their
  // own updates, which is why dt, the master seed and the agent seed interrupt the text. Changing
  // the order here means changing the digest.
  TrajectoryHash h;
  h.update("0.2.0s1");
  h.update(0.001);
  h.update("rk4");
  h.update_u64(20260801);
  h.update(std::string("car0L1_Bicycle") + kDefaultParamsDigest);
  h.update_u64(10);
  h.update("GNU12.2.0-O2 -g -DNDEBUG -ffp-contract=offRelWithDebInfoLinuxx86_64");
  h.update("0123456789abcdef0123456789abcdef01234567glibc2.36");
  h.update("c_library89abcdef01234567");
  EXPECT_EQ(m.configuration_digest(), h.hex());
  RunManifest fingerprint_changed = m;
  fingerprint_changed.maths_fingerprint = "89abcdef01234568";
  EXPECT_NE(fingerprint_changed.configuration_digest(), h.hex());
  // R1's digest is the one above; another revision is folded in after it.
  RunManifest revised = m;
  revised.model_revision = 2;
  // Copies the state reached after the maths fingerprint and continues from it. Revision 1 adds
  // nothing to the digest, so the value computed above stands for it, while revision 2 appends one
  // more integer.
  TrajectoryHash revised_hash = h;
  revised_hash.update_u64(2);
  EXPECT_EQ(revised.configuration_digest(), revised_hash.hex());
  // The step count, both kinds of trajectory hash and the ground truth switch describe a run or
  // its recording, so altering them together must leave the digest alone.
  RunManifest result_changed = m;
  result_changed.steps = 1;
  result_changed.trajectory_hash = "0";
  result_changed.agent_trajectory_hashes.clear();
  result_changed.ground_truth_enabled = false;
  EXPECT_EQ(result_changed.configuration_digest(), h.hex());
}

// The expected document is assembled from kHead, the configuration digest line, run_block, the
// agents array and kTail. The digest line is built in each test because its value depends on the
// manifest's agents.
const char* const kHead =
    "{\n"
    "  \"velqo_core_version\": \"0.2.0\",\n"
    "  \"schema_version\": \"s1\",\n";

const char* const kTail =
    "  \"build\": {\n"
    "    \"compiler_id\": \"GNU\",\n"
    "    \"compiler_version\": \"12.2.0\",\n"
    "    \"cxx_flags\": \"-O2 -g -DNDEBUG -ffp-contract=off\",\n"
    "    \"build_type\": \"RelWithDebInfo\",\n"
    "    \"system_name\": \"Linux\",\n"
    "    \"system_processor\": \"x86_64\",\n"
    "    \"git_sha\": \"0123456789abcdef0123456789abcdef01234567\",\n"
    "    \"libc_id\": \"glibc\",\n"
    "    \"libc_version\": \"2.36\",\n"
    "    \"maths\": \"c_library\",\n"
    "    \"maths_fingerprint\": \"89abcdef01234567\",\n"
    "    \"model_revision\": 1\n"
    "  },\n"
    "  \"determinism\": {\n"
    "    \"within_build\": \"bit-identical for the same binary on the same C library\",\n"
    "    \"across_platforms\": \"not guaranteed; conformance is to a stated tolerance\"\n"
    "  },\n"
    "  \"trajectory_hash\": \"fedcba9876543210\"\n"
    "}\n";

// Duration is derived as steps times dt: 5000 * 0.001 = 5, printed without a decimal point.
std::string run_block() {
  return "  \"run\": {\n"
         "    \"dt\": 0.001,\n"
         "    \"steps\": 5000,\n"
         "    \"duration\": 5,\n"
         "    \"integrator\": \"rk4\",\n"
         "    \"master_seed\": 20260801,\n"
         "    \"ground_truth_enabled\": true\n"
         "  },\n";
}

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(ManifestJson, LayoutWithoutAgents) {
  const RunManifest m = fixed_manifest(0);
  const std::string expected = std::string(kHead) + "  \"configuration_digest\": \"" +
                               m.configuration_digest() + "\",\n" + run_block() +
                               "  \"agents\": [\n"
                               "  ],\n" +
                               kTail;
  EXPECT_EQ(m.to_json(), expected);
  // The 34 lines are 3 from kHead, 1 for the digest, 8 from run_block, 2 for the empty agents
  // array and 20 from kTail. Later tests use the same base count.
  EXPECT_EQ(count_lines(m.to_json()), 34u);
}

TEST(ManifestJson, LayoutWithTwoAgents) {
  RunManifest m = fixed_manifest(2);
  m.agent_trajectory_hashes.pop_back();  // a missing hash renders empty
  const std::string expected = std::string(kHead) + "  \"configuration_digest\": \"" +
                               m.configuration_digest() + "\",\n" + run_block() +
                               "  \"agents\": [\n"
                               "    {\n"
                               "      \"name\": \"car0\",\n"
                               "      \"tier\": \"L1_Bicycle\",\n"
                               "      \"params_digest\": \"7babfa471934f533\",\n"
                               "      \"seed\": 10,\n"
                               "      \"trajectory_hash\": \"0000000000000000\"\n"
                               "    },\n"
                               "    {\n"
                               "      \"name\": \"car1\",\n"
                               "      \"tier\": \"L1_Bicycle\",\n"
                               "      \"params_digest\": \"7babfa471934f533\",\n"
                               "      \"seed\": 11,\n"
                               "      \"trajectory_hash\": \"\"\n"
                               "    }\n"
                               "  ],\n" +
                               kTail;
  EXPECT_EQ(m.to_json(), expected);
  // Each agent adds seven lines, two for its braces and five for its fields, so two agents give 34
  // + 14 = 48.
  EXPECT_EQ(count_lines(m.to_json()), 34u + 7u * 2u);
}

// velqo's own maths entitles two parties to the same bits across platforms,
// and the document says so; the layout stays the same.
TEST(ManifestJson, PortableMathsDeterminism) {
  RunManifest m = fixed_manifest(0);
  // Only the mode string changes. The fingerprint keeps its fixed value in the expected text
  // because to_json prints the stored field and does not compute it again.
  m.maths = "portable";
  const std::string json = m.to_json();
  const std::string expected =
      "    \"maths\": \"portable\",\n"
      "    \"maths_fingerprint\": \"89abcdef01234567\",\n"
      "    \"model_revision\": 1\n"
      "  },\n"
      "  \"determinism\": {\n"
      "    \"within_build\": \"bit-identical for the same binary\",\n"
      "    \"across_platforms\": \"bit-identical on 64-bit IEEE-754 platforms (velqo's own "
      "maths routines)\"\n"
      "  },\n";
  EXPECT_NE(json.find(expected), std::string::npos) << json;
  EXPECT_EQ(count_lines(json), 34u);
}

TEST(ManifestJson, EscapesNames) {
  const struct {
    // A std::string and not a C string, because one case holds a NUL byte; that case passes its
    // length of 7 explicitly so that the text after the NUL is kept. Quotes, backslashes and bytes
    // below 0x20 are escaped, while 0x7f and UTF-8 bytes pass through unchanged.
    std::string name;
    std::string rendered;
  } cases[] = {
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"tab\there", "tab\\there"},
      {"line\nfeed", "line\\nfeed"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {std::string("ctl\x01\x1f", 5), "ctl\\u0001\\u001f"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // UTF-8 byte for byte
      {"del\x7f", "del\x7f"},
  };
  for (const auto& c : cases) {
    RunManifest m = fixed_manifest(1);
    m.agents[0].name = c.name;
    const std::string line = "      \"name\": \"" + c.rendered + "\",\n";
    EXPECT_NE(m.to_json().find(line), std::string::npos) << c.rendered;
  }
}

TEST(ManifestJson, Numbers) {
  const struct {
    // Seventeen significant digits let a double be read back exactly, hence 0.10000000000000001
    // for 0.1. JSON has no infinity or NaN, so those become null. With dt infinite and 0 steps the
    // duration is infinity times zero, which is NaN, and so null as well.
    double dt;
    std::uint64_t steps;
    const char* dt_text;
    const char* duration_text;
  } cases[] = {
      {0.001, 5000, "0.001", "5"},
      {0.1, 0, "0.10000000000000001", "0"},
      {1e-5, 3, "1.0000000000000001e-05", "3.0000000000000004e-05"},
      {std::numeric_limits<double>::infinity(), 0, "null", "null"},
      {std::numeric_limits<double>::quiet_NaN(), 1, "null", "null"},
  };
  for (const auto& c : cases) {
    RunManifest m = fixed_manifest(1);
    m.dt = c.dt;
    m.steps = c.steps;
    // The largest 64-bit value has more digits than a double can hold exactly, so this fails if
    // the seed is ever printed by way of floating point.
    m.master_seed = std::numeric_limits<std::uint64_t>::max();
    const std::string json = m.to_json();
    EXPECT_NE(json.find(std::string("    \"dt\": ") + c.dt_text + ",\n"), std::string::npos)
        << json;
    EXPECT_NE(json.find(std::string("    \"duration\": ") + c.duration_text + ",\n"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("    \"master_seed\": 18446744073709551615,\n"), std::string::npos);
  }
}

// Restores the process locale when a test changed it.
class LocaleGuard {
 public:
  // setlocale with a null locale only queries. Its result may be overwritten by a later setlocale
  // call, so the name is copied into a string. The C++ global locale is saved separately, since
  // the test below changes both.
  LocaleGuard() : c_locale_(std::setlocale(LC_ALL, nullptr)), cpp_locale_(std::locale()) {}
  ~LocaleGuard() {
    std::setlocale(LC_ALL, c_locale_.c_str());
    std::locale::global(cpp_locale_);
  }

 private:
  std::string c_locale_;
  std::locale cpp_locale_;
};

TEST(ManifestJson, NumbersIgnoreTheProcessLocale) {
  // Declared before anything changes the locale, so its destructor also restores it when
  // GTEST_SKIP returns early.
  LocaleGuard guard;
  const char* found = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"}) {
    // A failed setlocale returns null and leaves the locale as it was, so the spellings can be
    // tried in turn until one is installed.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      found = name;
      break;
    }
  }
  if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  char probe[32];
  std::snprintf(probe, sizeof probe, "%.17g", 0.5);
  // Confirms that the locale really prints a decimal comma. Otherwise the checks below would pass
  // without testing anything.
  if (std::string(probe) != "0,5") GTEST_SKIP() << found << " prints " << probe;
  // setlocale affects the printf family, while new C++ streams take the global std::locale, so
  // both are switched. A stream using such a locale may also group digits, which is why the steps
  // and seed below have seven digits.
  std::locale::global(std::locale(found));

  RunManifest m = fixed_manifest(1);
  m.dt = 0.1;
  m.steps = 1234567;
  m.master_seed = 1234567;
  const std::string json = m.to_json();
  EXPECT_NE(json.find("    \"dt\": 0.10000000000000001,\n"), std::string::npos) << json;
  EXPECT_NE(json.find("    \"duration\": 123456.70000000001,\n"), std::string::npos) << json;
  EXPECT_NE(json.find("    \"steps\": 1234567,\n"), std::string::npos) << json;
  EXPECT_NE(json.find("    \"master_seed\": 1234567,\n"), std::string::npos) << json;
}

TEST(ManifestWrite, ReplacesTheFileWholeAndLeavesNoTemporary) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/manifest.json";

  // The first document has three agents and the second none, so the second is shorter. Bytes left
  // over from the first would show up in the comparison after the second write.
  RunManifest first = fixed_manifest(3);
  ASSERT_TRUE(first.write(path));
  EXPECT_EQ(read_file(path), first.to_json());

  const RunManifest second = fixed_manifest(0);
  ASSERT_TRUE(second.write(path));
  EXPECT_EQ(read_file(path), second.to_json());
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"manifest.json"});

  // Written with the usual creation mode (umask applied), not a private one.
  const mode_t mask = umask(022);
  umask(mask);
  struct stat info{};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(ManifestWrite, FailuresReturnFalseAndLeaveNothing) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const RunManifest m = fixed_manifest(1);
  EXPECT_FALSE(m.write(dir.path() + "/missing/manifest.json"));
  EXPECT_FALSE(m.write(""));

  // A directory where the file should go is left as it was.
  const std::string occupied = dir.path() + "/occupied";
  ASSERT_EQ(mkdir(occupied.c_str(), 0700), 0);
  EXPECT_FALSE(m.write(occupied));
  // Neither the missing parent, the empty path nor the occupied one may leave a temporary behind,
  // so the directory made by this test is the sole entry, and it is still empty.
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_TRUE(directory_entries(occupied).empty());
}

TEST(ManifestWrite, DocumentParsesAsJson) {
  if (std::system("python3 -c pass > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  SimulationConfig config;
  // Quotes and a backslash outside the agent names, so the escaping of another string field goes
  // through a real parser too.
  config.schema_version = "v\"1\"\\";
  Simulation sim(config);
  // The explicit length of 14 keeps the trailing NUL in the second name, which mixes escapes with
  // short forms, a control byte and a NUL.
  const std::vector<std::string> names = {"plain", std::string("q\"b\\t\tn\nr\rc\x01z\0", 14),
                                          "caf\xc3\xa9"};
  for (const std::string& name : names) sim.add_agent(wandering_agent(name));
  sim.run(20);
  const std::string path = dir.path() + "/run.json";
  ASSERT_TRUE(sim.manifest().write(path));

  // Python reads the document and writes back what it understood: the top-level
  // keys in order, then each agent name as the hex of its UTF-8 bytes.
  const std::string out = dir.path() + "/parsed.txt";
  // Names are written out as hex so that line feeds and NULs inside them cannot disturb the
  // line-based output. Joining the dictionary yields its keys in document order, which lets the
  // comparison below check the order of the top-level keys.
  const std::string command =
      "python3 -c \"import json, sys; d = json.load(open(sys.argv[1], encoding='utf-8')); "
      "lines = [','.join(d), str(d['run']['steps'])] + "
      "[a['name'].encode('utf-8').hex() for a in d['agents']]; "
      "open(sys.argv[2], 'w').write('\\n'.join(lines))\" " +
      path + " " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(path);

  std::string expected =
      "velqo_core_version,schema_version,configuration_digest,run,agents,build,determinism,"
      "trajectory_hash\n20";
  for (const std::string& name : names) {
    expected += "\n";
    // Unsigned, because a negative char would be sign-extended when passed to snprintf and print
    // more than two digits. The last name, for example, becomes 636166c3a9.
    for (unsigned char c : name) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      expected += hex;
    }
  }
  EXPECT_EQ(read_file(out), expected);
}

}  // namespace
}  // namespace velqo::sim
