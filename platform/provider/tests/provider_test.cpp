// The domain composition's attempts and deadline rules, and the registry's persistence, over the scripted host.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/provider/registry.hpp"
#include "platform/provider/scripted.hpp"
#include "tests/support/peer.hpp"

namespace fs = std::filesystem;
namespace pv = kw_platform::provider;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

// Records the pauses asked for instead of sleeping, so twenty attempts take no time. The returned
// function points at this object, which has to outlive it.
struct Pauses {
  std::vector<pv::Clock::duration> taken;
  pv::Sleep fn() {
    return [this](pv::Clock::duration d) { taken.push_back(d); };
  }
};

TEST(Registry, KeepsDomainsAcrossInstancesAndTheUsersSwitch) {
  auto data = kw_test_support::scratch("provider-registry");
  {
    // This instance ends with the block, so what the next one finds can only have come from the
    // disk.
    pv::Registry r(data);
    ASSERT_TRUE(r.add(kId, "Photos"));
    ASSERT_TRUE(r.set_enabled(kId, false));
    ASSERT_TRUE(r.add(kId, "Pictures"));  // renaming keeps the switch
    // The id becomes part of a file name, so one that would lead out of the folder is refused.
    EXPECT_FALSE(r.add("../escape", "x"));
    EXPECT_FALSE(r.set_enabled("ffff", true));  // not registered
  }
  pv::Registry again(data);
  auto e = again.find(kId);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Pictures");
  EXPECT_FALSE(e->enabled);
  ASSERT_EQ(again.list().size(), 1u);
  ASSERT_TRUE(again.remove(kId));
  EXPECT_FALSE(again.find(kId));
  EXPECT_TRUE(again.remove(kId));  // removing twice is fine
  // A damaged file is no domain.
  std::ofstream(again.folder() / (kId + ".json")) << "{\"name\":1}";
  // The text is well-formed JSON, but its name is a number.
  EXPECT_FALSE(again.find(kId));
  EXPECT_TRUE(again.list().empty());
}

TEST(Domain, EnabledAnswersThreeWays) {
  auto data = kw_test_support::scratch("provider-enabled");
  pv::ScriptedHost host(data);
  EXPECT_EQ(host.enabled(kId), -1);  // never registered: -1, not 0
  ASSERT_EQ(host.register_domain({kId, "T"}, pv::Clock::now()), pv::Registered::Yes);
  EXPECT_EQ(host.enabled(kId), 1);
  ASSERT_TRUE(host.registry().set_enabled(kId, false));
  EXPECT_EQ(host.enabled(kId), 0);
  // The domain is still in the registry, switched off, yet a host that is not available answers -1
  // rather than 0.
  host.available = false;
  EXPECT_EQ(host.enabled(kId), -1);
}

// Registration gets sixteen attempts. With 15 refusals the sixteenth call succeeds; with 16 there
// is no attempt left. The signal follows only a successful registration.
TEST(Domain, RegistersWithRetriesThenSignalsAndResolves) {
  struct Case {
    const char* name;
    int not_yet;
    bool expect;
    std::size_t registers;
  } cases[] = {
      {"first attempt", 0, true, 1},
      {"fifteen refusals then success", 15, true, 16},
      {"sixteen refusals", 16, false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = kw_test_support::scratch("provider-register");
    pv::ScriptedHost host(data);
    host.not_yet = c.not_yet;
    Pauses p;
    auto got = pv::domain(host, {{kId, "T"}, true, 0, "", 0, false}, p.fn());
    EXPECT_EQ(got.has_value(), c.expect);
    EXPECT_EQ(host.count("register"), c.registers);
    EXPECT_EQ(host.count("signal"), c.expect ? 1u : 0u);
    if (got) {
      EXPECT_EQ(*got, host.registry().mount_point(kId));
    }
  }
}

TEST(Domain, ResolvingAnItemChecksItsSizeAndGivesUpAfterTwentyOrAtOnceWhenOpening) {
  auto data = kw_test_support::scratch("provider-resolve");
  auto tree = data / "tree";
  fs::create_directories(tree / "a");
  std::ofstream(tree / "a/f.txt") << "12345";
  pv::ScriptedHost host(data);
  host.tree = tree;
  ASSERT_EQ(host.register_domain({kId, "T"}, pv::Clock::now()), pv::Registered::Yes);

  struct Case {
    const char* name;
    std::uint64_t size;
    bool open;
    bool found;
    std::size_t resolves;
  } cases[] = {
      {"right size", 5, false, true, 1},
      {"wrong size keeps trying", 4, false, false, 20},
      {"wrong size with open gives up at once", 4, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host counts calls over all cases, so each case compares against the count at its start.
    auto before = host.count("resolve");
    Pauses p;
    auto got = pv::domain(host, {{kId, "T"}, false, 7, "a/f.txt", c.size, c.open}, p.fn());
    EXPECT_EQ(got.has_value(), c.found);
    EXPECT_EQ(host.count("resolve") - before, c.resolves);
    // A pause falls only between attempts: 20 resolves take 19 pauses, and a single one takes
    // none.
    EXPECT_EQ(p.taken.size(), c.resolves - 1);
  }
  // The root is the tree's folder.
  auto root = pv::domain(host, {{kId, "T"}, false, 0, "", 0, true});
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, tree);
}

TEST(Domain, AMissingHostGivesNothing) {
  auto data = kw_test_support::scratch("provider-missing");
  pv::ScriptedHost host(data);
  host.available = false;
  Pauses p;
  EXPECT_FALSE(pv::domain(host, {{kId, "T"}, true, 0, "", 0, false}, p.fn()));
  // Removal also reports failure when the host is missing, rather than claiming that the domain is
  // gone.
  EXPECT_FALSE(host.remove(kId));
  EXPECT_EQ(host.count("signal"), 0u);
}

}  // namespace
