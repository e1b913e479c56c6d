// The module as a Windows host loads it: orbxam.dll by name, its three entry functions found
// by their plain names.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/interface.h"

namespace {

using CreateFn = orb::IInterface* (*)(const char*, int32_t);
using EnumerateFn = uint32_t (*)(orb::InterfaceDescriptor*, uint32_t);
using IdentityFn = const char* (*)();

// Every test gets its own LoadLibraryW call on the built DLL and reaches the module only through
// exported functions looked up by name. SetUp loads it, Entry turns an export into a typed
// function pointer, and TearDown frees it, so a pointer from Entry must not be used after the test
// body. The signature given to Entry is not checked by anything and has to agree with the export.
class ModuleDll : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryW(L"orbxam.dll");
    ASSERT_NE(module_, nullptr) << "LoadLibraryW failed: " << ::GetLastError();
  }
  void TearDown() override {
    // TearDown also runs after the fatal assertion in SetUp, when there is no handle to free.
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  template <class Fn>
  Fn Entry(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }
  HMODULE module_ = nullptr;
};

TEST_F(ModuleDll, EntryFunctionsAreFoundByTheirPlainNamesAndAnswer) {
  const auto identity = Entry<IdentityFn>("OrbBuildIdentity");
  const auto enumerate = Entry<EnumerateFn>("OrbEnumerateInterfaces");
  const auto create = Entry<CreateFn>("OrbCreateInterface");
  ASSERT_NE(identity, nullptr);
  ASSERT_NE(enumerate, nullptr);
  ASSERT_NE(create, nullptr);

  const char* build = identity();
  ASSERT_NE(build, nullptr);
  EXPECT_GT(std::strlen(build), 0u);

  // A null buffer with no capacity asks for the count alone, which then sizes the vector for the
  // call that fills it.
  const uint32_t count = enumerate(nullptr, 0);
  ASSERT_GE(count, 1u);
  std::vector<orb::InterfaceDescriptor> descriptors(count);
  ASSERT_EQ(enumerate(descriptors.data(), count), count);
  EXPECT_STREQ(descriptors[0].name, "orb::IModule");
  EXPECT_EQ(descriptors[0].version, 2u);
  EXPECT_NE(create(descriptors[0].name, static_cast<int32_t>(descriptors[0].version)), nullptr);
  EXPECT_EQ(create("orb::NoSuchInterface", 1), nullptr);
  EXPECT_EQ(create(nullptr, 2), nullptr);
}

}  // namespace
