// A small harness for the plain C++ tests of the pure helpers.
//
//   VQ_TEST(strip_keeps_inner_blanks) { VQ_CHECK(vq::strip(U" a b ") == U"a b"); }
//
// Every test runs; a failed check prints its file, line and expression and
// the test goes on, so one run shows every failure. The executable exits 1
// when any check failed; with arguments it runs only the tests they name.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

namespace vq_test {

struct Test {
  const char* name;
  void (*run)();
};

inline std::vector<Test>& registry() {
  static std::vector<Test> tests;
  return tests;
}

inline int& failures() {
  static int count = 0;
  return count;
}

struct Registration {
  Registration(const char* name, void (*run)()) { registry().push_back({name, run}); }
};

inline void fail(const char* file, int line, const char* expression) {
  std::printf("%s:%d: check failed: %s\n", file, line, expression);
  ++failures();
}

inline int run_all(int argc, char** argv) {
  int ran = 0;
  for (const Test& test : registry()) {
    bool chosen = argc <= 1;
    for (int i = 1; i < argc; ++i) chosen |= std::strcmp(argv[i], test.name) == 0;
    if (!chosen) continue;
    const int before = failures();
    test.run();
    ++ran;
    std::printf("%s %s\n", failures() == before ? "ok  " : "FAIL", test.name);
  }
  std::printf("%d tests, %d failed checks\n", ran, failures());
  return failures() == 0 && ran > 0 ? 0 : 1;
}

}  // namespace vq_test

#define VQ_TEST(name)                                                 \
  static void name();                                                 \
  static const vq_test::Registration name##_registration(#name, name); \
  static void name()

#define VQ_CHECK(condition) \
  ((condition) ? (void)0 : vq_test::fail(__FILE__, __LINE__, #condition))
