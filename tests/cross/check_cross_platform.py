"""The cross-platform check of velqo's own maths.

Builds the conformance program (conformance_hashes.cpp) in several
configurations, runs it, and compares the six portable conformance hashes of
each model revision, the portable maths fingerprint and the hash of portable
range-finder scans (walls, bodies and an occupancy grid) of each with the
references: they must be the same bits everywhere. Prints a table that also
says, without failing on it, how many of the C-library mode's six hashes
equal its references (those of gcc -O2 on x86-64 with FMA and this C
library) in each configuration.

    check_cross_platform.py --source DIR --work DIR --native PROGRAM
                            [--native-label TEXT] [--cmake CMAKE] [--generator G]
                            [--make-program M] [--table FILE]

--native is the program the surrounding build made (the gcc -O2 row, and the
same binary with the C library told not to use its FMA routines); the other
rows are built under --work with velqo added as a subdirectory: gcc -O0,
clang -O2, gcc -O2 without vector extensions (VELQO_NO_VECTOR_EXTENSIONS, plain
C++17), and gcc -O2 for aarch64, run under qemu-user. Exits 1 when a
portable hash or fingerprint differs or a configuration cannot be built or
run. Needs clang++, aarch64-linux-gnu-g++ and qemu-aarch64 (scripts/setup.sh).
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

PORTABLE_HASHES = {
    ("L0_Kinematic", "rk4"): "d850dd7b82cd9876",
    ("L0_Kinematic", "semi_implicit_euler"): "0af980bce64bba93",
    ("L1_Bicycle", "rk4"): "480dcead2ca0f83b",
    ("L1_Bicycle", "semi_implicit_euler"): "df3c73539b1bf23d",
    ("L2_DoubleTrack", "rk4"): "2c57997e8f289f83",
    ("L2_DoubleTrack", "semi_implicit_euler"): "07caf23564d0ba1a",
}
# Revision R2's run, from rest.
PORTABLE_R2_HASHES = {
    ("L0_Kinematic", "rk4"): "886eb2ead3deaf1e",
    ("L0_Kinematic", "semi_implicit_euler"): "8163e60497f02be9",
    ("L1_Bicycle", "rk4"): "9db9ef96f72efa1a",
    ("L1_Bicycle", "semi_implicit_euler"): "a5189159c396afd4",
    ("L2_DoubleTrack", "rk4"): "c7975cbb42f47f3f",
    ("L2_DoubleTrack", "semi_implicit_euler"): "e61f99ca542ae14e",
}
PORTABLE_FINGERPRINT = "400987d00e9011e6"
# Four 1,080-beam scans in portable maths: a corridor of wall segments with parked
# cars in it, and a walled grid with a pillar, straight and turned.
PORTABLE_SCAN_HASH = "b152f35edf970536"
# The default mode's published hashes: gcc -O2, x86-64 with FMA, glibc 2.36.
C_LIBRARY_HASHES = {
    ("L0_Kinematic", "rk4"): "cf6aba9e280a24b9",
    ("L0_Kinematic", "semi_implicit_euler"): "4cb3269ec5ba7ac3",
    ("L1_Bicycle", "rk4"): "0d8f69a1e3b58038",
    ("L1_Bicycle", "semi_implicit_euler"): "2649495a464deb0b",
    ("L2_DoubleTrack", "rk4"): "1bbccc8a6af12ae0",
    ("L2_DoubleTrack", "semi_implicit_euler"): "893d57a524b12892",
}
NON_FMA_TUNABLES = "glibc.cpu.hwcaps=-AVX2,-FMA"
AARCH64_SYSROOT = "/usr/aarch64-linux-gnu"


class Configuration:
    def __init__(self, label, cmake_args=None, tools=(), env=None, runner=(), needs=None):
        self.label = label
        self.cmake_args = cmake_args  # None: the native program
        self.tools = tools  # executables the build or the run needs
        self.env = env or {}
        self.runner = list(runner)  # prefix of the command line, e.g. the emulator
        self.needs = needs  # (predicate, reason to skip) or None


def cpu_flags():
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as handle:
            for line in handle:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def configurations(native_label):
    has_fma = {"fma", "avx2"} <= cpu_flags()
    release_o2 = ["-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O2"]
    return [
        Configuration(native_label),
        Configuration(
            native_label + ", C library without FMA (GLIBC_TUNABLES)",
            env={"GLIBC_TUNABLES": NON_FMA_TUNABLES},
            needs=(has_fma, "this processor has no FMA/AVX2: no other routines to fall back to"),
        ),
        Configuration(
            "gcc {version} -O0",
            ["-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0"],
            tools=["g++"],
        ),
        Configuration(
            "clang {version} -O2", ["-DCMAKE_CXX_COMPILER=clang++", *release_o2], tools=["clang++"]
        ),
        # Plain C++17: the lanes fall back to one double at a time.
        Configuration(
            "gcc {version} -O2 without vector extensions",
            [
                "-DCMAKE_CXX_COMPILER=g++",
                *release_o2,
                "-DCMAKE_CXX_FLAGS=-DVELQO_NO_VECTOR_EXTENSIONS",
            ],
            tools=["g++"],
        ),
        Configuration(
            "gcc {version} -O2 for aarch64, under qemu-user",
            [
                "-DCMAKE_SYSTEM_NAME=Linux",
                "-DCMAKE_SYSTEM_PROCESSOR=aarch64",
                "-DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++",
                *release_o2,
            ],
            tools=["aarch64-linux-gnu-g++", "qemu-aarch64"],
            runner=["qemu-aarch64", "-L", AARCH64_SYSROOT],
        ),
    ]


def compiler_version(compiler):
    result = subprocess.run(
        [compiler, "-dumpfullversion", "-dumpversion"], capture_output=True, text=True
    )
    return result.stdout.strip() if result.returncode == 0 else "?"


def run(command, env=None, what=""):
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError(f"{what} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def build(config, args, name):
    build_dir = os.path.join(args.work, name)
    project = os.path.join(os.path.dirname(os.path.abspath(__file__)), "project")
    configure = [args.cmake, "-S", project, "-B", build_dir, f"-DVELQO_SOURCE_DIR={args.source}"]
    if args.generator:
        configure += ["-G", args.generator]
    if args.make_program:
        configure += [f"-DCMAKE_MAKE_PROGRAM={args.make_program}"]
    run(configure + config.cmake_args, what=f"configuring {config.label}")
    run(
        [
            args.cmake,
            "--build",
            build_dir,
            "--parallel",
            "2",
            "--target",
            "velqo_cross_conformance",
        ],
        what=f"building {config.label}",
    )
    return os.path.join(build_dir, "velqo_cross_conformance")


def parse(output):
    """(hashes, fingerprints, scans) of the conformance program's OUTPUT."""
    hashes = {}
    fingerprints = {}
    scans = {}
    for line in output.splitlines():
        fields = line.split()
        if fields and fields[0] == "hash" and len(fields) == 5:
            hashes[(fields[1], fields[2], fields[3])] = fields[4]
        elif fields and fields[0] == "hash-r2" and len(fields) == 5:
            hashes[(fields[1] + " R2", fields[2], fields[3])] = fields[4]
        elif fields and fields[0] == "fingerprint" and len(fields) == 3:
            fingerprints[fields[1]] = fields[2]
        elif fields and fields[0] == "scan" and len(fields) == 3:
            scans[fields[1]] = fields[2]
    return hashes, fingerprints, scans


def agreeing(hashes, maths, references):
    return sum(hashes.get((maths, *key)) == value for key, value in references.items())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--native", required=True)
    parser.add_argument("--native-label", default="native build")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator")
    parser.add_argument("--make-program")
    parser.add_argument("--table", help="also write the table to this file")
    args = parser.parse_args(argv)

    rows = []
    failures = []
    for index, config in enumerate(configurations(args.native_label)):
        started = time.monotonic()
        if config.needs is not None and not config.needs[0]:
            rows.append((config.label, "skipped: " + config.needs[1], "", "", "", "", "", ""))
            continue
        missing = [tool for tool in config.tools if shutil.which(tool) is None]
        if config.tools and not missing:
            config.label = config.label.format(version=compiler_version(config.tools[0]))
        if missing:
            failures.append(f"{config.label}: {', '.join(missing)} not found; run scripts/setup.sh")
            rows.append(
                (
                    config.label,
                    "not run: " + ", ".join(missing) + " missing",
                    "",
                    "",
                    "",
                    "",
                    "",
                    "",
                )
            )
            continue
        try:
            program = args.native
            if config.cmake_args is not None:
                program = build(config, args, f"config{index}")
            env = dict(os.environ)
            env.pop("GLIBC_TUNABLES", None)
            env.update(config.env)
            hashes, fingerprints, scans = parse(
                run(config.runner + [program], env=env, what=f"running {config.label}")
            )
        except RuntimeError as error:
            failures.append(str(error))
            rows.append((config.label, "failed to build or run", "", "", "", "", "", ""))
            continue
        portable = agreeing(hashes, "portable", PORTABLE_HASHES)
        portable_r2 = agreeing(hashes, "portable R2", PORTABLE_R2_HASHES)
        portable_fp = fingerprints.get("portable", "?")
        portable_scans = scans.get("portable", "?")
        if (
            portable != len(PORTABLE_HASHES)
            or portable_r2 != len(PORTABLE_R2_HASHES)
            or portable_fp != PORTABLE_FINGERPRINT
            or portable_scans != PORTABLE_SCAN_HASH
        ):
            differing = [
                f"{maths} {tier} {integrator}: {hashes.get((maths, tier, integrator))}"
                for maths, references in (
                    ("portable", PORTABLE_HASHES),
                    ("portable R2", PORTABLE_R2_HASHES),
                )
                for (tier, integrator), value in references.items()
                if hashes.get((maths, tier, integrator)) != value
            ]
            failures.append(
                f"{config.label}: portable hashes, fingerprint or scans differ from the "
                f"references ({'; '.join(differing)}; fingerprint {portable_fp}; "
                f"scans {portable_scans})"
            )
        c_library = agreeing(hashes, "c_library", C_LIBRARY_HASHES)
        rows.append(
            (
                config.label,
                f"{portable} of 6",
                f"{portable_r2} of 6",
                portable_fp,
                "= reference" if portable_scans == PORTABLE_SCAN_HASH else portable_scans,
                f"{c_library} of 6",
                fingerprints.get("c_library", "?"),
                f"{time.monotonic() - started:.0f} s",
            )
        )

    header = (
        "configuration",
        "portable = reference",
        "portable R2 = reference",
        "portable fingerprint",
        "portable scans",
        "C library = reference",
        "C library fingerprint",
        "time",
    )
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    lines = [
        "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
        for row in [header, tuple("-" * w for w in widths)] + rows
    ]
    lines.append(
        f"references: portable fingerprint {PORTABLE_FINGERPRINT}, scans {PORTABLE_SCAN_HASH}; "
        "C-library hashes of gcc -O2 on x86-64 with FMA (glibc 2.36); the C-library column "
        "is information, never a failure"
    )
    table = "\n".join(lines) + "\n"
    print(table, end="")
    if args.table:
        with open(args.table, "w", encoding="utf-8") as handle:
            handle.write(table)
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
