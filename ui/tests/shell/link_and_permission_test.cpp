/*
 * Tests the allow-list for external links the shell may open, and the check that decides which
 * host facilities a window and page may call.
 */
#include <gtest/gtest.h>

#include "shell/link_allow_list.h"
#include "shell/permissions.h"

namespace ormavel::ui {
namespace {

TEST(LinkAllowList, ServiceSiteAndReleasePageOnly) {
  // Subdomains of the service name under either given top-level domain are allowed, along with
  // exactly one release-page address.
  const LinkAllowList list(LinkHosts{"ormavel", "example", "test", "https://code.host.example/o/c/releases/latest"});
  struct Case {
    std::string_view address;
    bool allowed;
  };
  // Only https is allowed, and there may be no port, user part or uppercase host. A query or
  // fragment needs a path, so a bare host followed by ? or # is refused. The host must end in an
  // allowed domain at a label boundary. The release page must match exactly, without even a
  // trailing slash.
  const Case cases[] = {
      {"https://ormavel.example", true},
      {"https://ormavel.example/", true},
      {"https://www.ormavel.example/help?topic=a#b", true},
      {"https://a.b-c.ormavel.test/x", true},
      {"https://code.host.example/o/c/releases/latest", true},
      {"http://www.ormavel.example/", false},
      {"https://www.ormavel.example:443/", false},
      {"https://WWW.ormavel.example/", false},
      {"https://www.ormavel.example?x=1", false},
      {"https://www.ormavel.example#top", false},
      {"https://user@ormavel.example/", false},
      {"https://ormavel.example.evil.test/", false},
      {"https://evilormavel.example/", false},
      {"https://code.host.example/o/c/releases/latest/", false},
      {"https://code.host.example/o/c/releases", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(list.allows(c.address), c.allowed) << c.address;
}

TEST(FacilityPermissions, SevenFacilitiesFromTheMainWindowsAppPages) {
  const std::string_view page = "ormavel://app/index.html";
  for (std::string_view allowed : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|set_theme",
                                   "plugin:dialog|open", "plugin:path|resolve_directory", "plugin:shell|open",
                                   "plugin:app|version"}) {
    EXPECT_TRUE(facility_allowed(allowed, "main", page)) << allowed;
    EXPECT_FALSE(facility_allowed(allowed, "other", page)) << allowed;
    EXPECT_FALSE(facility_allowed(allowed, "main", "https://ormavel.example/")) << allowed;
    EXPECT_FALSE(facility_allowed(allowed, "main", "ormavel://apps/index.html")) << allowed;
    EXPECT_FALSE(facility_allowed(allowed, "main", "ormavel://app")) << allowed;
  }
  // Matching is exact: a trailing space or a capital letter in a name leads to refusal, just as
  // unlisted names do.
  for (std::string_view refused : {"plugin:shell|spawn", "plugin:window|set_title", "plugin:window|close",
                                   "plugin:autostart|enable", "plugin:tray|new", "plugin:menu|new",
                                   "plugin:notification|notify", "plugin:dialog|save", "plugin:app|version ",
                                   "plugin:App|version"}) {
    EXPECT_FALSE(facility_allowed(refused, "main", page)) << refused;
  }
  // The host must be exactly app and must be followed by a slash.
  EXPECT_TRUE(is_app_page("ormavel://app/"));
  EXPECT_FALSE(is_app_page("ormavel://application/"));
}

}  // namespace
}  // namespace ormavel::ui
