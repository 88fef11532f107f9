// The translation unit that compiles the tests' precompiled header (oska_test_pch in
// tests/support/CMakeLists.txt); every oska_test target reuses that header.
