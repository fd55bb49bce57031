// Whether the tests run under an emulator (a cross build's tests, e.g. arm64 under
// qemu-aarch64), for the few tests whose subject the emulator itself changes.
#pragma once

namespace orvane::testkit {

#if defined(ORVANE_TEST_EMULATOR)
inline constexpr bool kUnderEmulator = true;
// The emulator program that runs this build's programs.
inline constexpr const char kEmulator[] = ORVANE_TEST_EMULATOR;
#else
inline constexpr bool kUnderEmulator = false;
inline constexpr const char kEmulator[] = "";
#endif

}  // namespace orvane::testkit
