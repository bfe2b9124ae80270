// Evaluates one maths function on arguments read from standard input, for the
// accuracy and cross-build checks (scripts/maths_accuracy.py).
//
//   velqo_maths_probe [--c-library] FUNC   < arguments > results
//
// Arguments and results are little-endian IEEE-754 binary64 values, packed:
// one or two arguments per call (the function's arity), one result per call.
// Without --c-library the portable routine runs; with it, its C-library
// counterpart. `velqo_maths_probe --list` prints the functions and arities.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velqo/portable_maths.hpp"

namespace {

using Unary = double (*)(double);
using Binary = double (*)(double, double);

// Applies one function of a table to packed doubles from standard input and writes the results to
// standard output. Each row fills either its unary or its binary pair of pointers and leaves the
// other null; main reads the arity from portable_unary alone, so both pointers of a pair must be
// set together. main settles the options, the function and the byte order before it reads any
// input, then computes all results before writing. It exits with 0 on success, 1 on a short write
// and 2 on a refused request.
struct Function {
  const char* name;
  Unary portable_unary;
  Unary c_library_unary;
  Binary portable_binary;
  Binary c_library_binary;
};

// sincos returns both values through pointers; this wrapper and the next give each half the unary
// signature the table needs, so each can be set against its own C-library function.
double portable_sincos_sin(double x) {
  double s;
  double c;
  velqo::portable::sincos(x, &s, &c);
  return s;
}

double portable_sincos_cos(double x) {
  double s;
  double c;
  velqo::portable::sincos(x, &s, &c);
  return c;
}

// Lambdas pin the overload: <cmath> declares several of each name.
const Function kFunctions[] = {
    {"sin", [](double x) { return velqo::portable::sin(x); }, [](double x) { return std::sin(x); },
     nullptr, nullptr},
    {"cos", [](double x) { return velqo::portable::cos(x); }, [](double x) { return std::cos(x); },
     nullptr, nullptr},
    {"sincos_sin", portable_sincos_sin, [](double x) { return std::sin(x); }, nullptr, nullptr},
    {"sincos_cos", portable_sincos_cos, [](double x) { return std::cos(x); }, nullptr, nullptr},
    {"tan", [](double x) { return velqo::portable::tan(x); }, [](double x) { return std::tan(x); },
     nullptr, nullptr},
    {"atan", [](double x) { return velqo::portable::atan(x); },
     [](double x) { return std::atan(x); }, nullptr, nullptr},
    {"atan2", nullptr, nullptr, [](double y, double x) { return velqo::portable::atan2(y, x); },
     [](double y, double x) { return std::atan2(y, x); }},
    {"hypot", nullptr, nullptr, [](double x, double y) { return velqo::portable::hypot(x, y); },
     [](double x, double y) { return std::hypot(x, y); }},
    {"exp", [](double x) { return velqo::portable::exp(x); }, [](double x) { return std::exp(x); },
     nullptr, nullptr},
    {"expm1", [](double x) { return velqo::portable::expm1(x); },
     [](double x) { return std::expm1(x); }, nullptr, nullptr},
    {"log", [](double x) { return velqo::portable::log(x); }, [](double x) { return std::log(x); },
     nullptr, nullptr},
    {"pow", nullptr, nullptr, [](double x, double y) { return velqo::portable::pow(x, y); },
     [](double x, double y) { return std::pow(x, y); }},
    {"tanh", [](double x) { return velqo::portable::tanh(x); },
     [](double x) { return std::tanh(x); }, nullptr, nullptr},
};

// Returns null for an unknown name and also for an empty one, so a command line without a function
// ends in the usage text.
const Function* find(const std::string& name) {
  for (const Function& f : kFunctions) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The byte order of the stream is fixed; the host's is checked once.
bool host_is_little_endian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  // The value 1 is stored as the bytes 1, 0 when the low byte comes first, and as 0, 1 otherwise.
  return first == 1;
}

std::vector<double> read_all(std::FILE* in) {
  std::vector<double> values;
  double buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, sizeof(double), 4096, in)) > 0) {
    // Appends only the n values read: 5000 values arrive as a block of 4096 and one of 904.
    values.insert(values.end(), buffer, buffer + n);
  }
  return values;
}

int usage() {
  // Messages go to stderr because stdout carries the binary results.
  std::fprintf(stderr,
               "usage: velqo_maths_probe [--c-library] FUNC < float64 args > float64 results\n"
               "       velqo_maths_probe --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool c_library = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--c-library") {
      c_library = true;
    } else if (arg == "--list") {
      // Answers at once, without looking at later arguments or reading standard input.
      for (const Function& f : kFunctions) {
        std::printf("%s %d\n", f.name, f.portable_unary != nullptr ? 1 : 2);
      }
      return 0;
    } else if (name.empty() && arg.rfind("--", 0) != 0) {
      // The first argument without a leading "--" is the function, so --c-library may stand before
      // or after it. A second name or an unknown option falls through to the usage text.
      name = arg;
    } else {
      return usage();
    }
  }
  const Function* f = find(name);
  if (f == nullptr) return usage();
  if (!host_is_little_endian()) {
    std::fprintf(stderr, "velqo_maths_probe: big-endian hosts are not supported\n");
    return 2;
  }

  const std::vector<double> args = read_all(stdin);
  const bool unary = f->portable_unary != nullptr;
  const std::size_t arity = unary ? 1 : 2;
  // Five values for atan2 leave one without a partner, and nothing is computed. Unary functions
  // accept any number.
  if (args.size() % arity != 0) {
    std::fprintf(stderr, "velqo_maths_probe: %zu values is not a whole number of calls\n",
                 args.size());
    return 2;
  }
  std::vector<double> results(args.size() / arity);
  if (unary) {
    // Chosen once, outside the loop, so every call of a run goes to the same implementation.
    const Unary g = c_library ? f->c_library_unary : f->portable_unary;
    for (std::size_t i = 0; i < results.size(); ++i) results[i] = g(args[i]);
  } else {
    const Binary g = c_library ? f->c_library_binary : f->portable_binary;
    // Pairs are interleaved in the function's own parameter order: call 2 takes values 4 and 5,
    // and for atan2 the first of them is y.
    for (std::size_t i = 0; i < results.size(); ++i) results[i] = g(args[2 * i], args[2 * i + 1]);
  }
  // Empty input gives zero results, which compares equal here and exits with 0.
  if (std::fwrite(results.data(), sizeof(double), results.size(), stdout) != results.size()) {
    return 1;
  }
  return 0;
}
