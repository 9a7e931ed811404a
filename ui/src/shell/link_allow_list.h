// Which addresses the web app may open in the user's browser: https pages of
// the service's site and its sub-domains (also under the development suffix),
// and the release page. Safe from any thread.
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace ormavel::ui {

struct LinkHosts {
  std::string domain;      // "ormavel"
  std::string tld;         // "example"
  std::string dev_suffix;  // "test"
  std::string release_page;
};

class LinkAllowList {
 public:
  explicit LinkAllowList(const LinkHosts& hosts);
  bool allows(std::string_view address) const;

 private:
  std::regex pattern_;
};

// The allow-list of this build's configured hosts.
const LinkAllowList& build_link_allow_list();

}  // namespace ormavel::ui
