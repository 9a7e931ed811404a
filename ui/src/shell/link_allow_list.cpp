/*
 * Builds one ECMAScript regex from the configured hosts and matches whole addresses against it.
 * Each host part is escaped so it matches only literally. build_link_allow_list makes a single
 * shared instance on first use.
 */
#include "shell/link_allow_list.h"

#include <fmt/format.h>

#include "shell/app_identity.h"

namespace ormavel::ui {
namespace {

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Escapes every ECMAScript metacharacter and also '/', so a dot in a host part matches only a
    // dot.
    if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

LinkAllowList::LinkAllowList(const LinkHosts& hosts)
    : pattern_(fmt::format(R"(https://([a-z0-9-]+\.)*{}\.({}|{})(/[^]*)?|{})", regex_escape(hosts.domain),
                           regex_escape(hosts.tld), regex_escape(hosts.dev_suffix), regex_escape(hosts.release_page)),
               std::regex::ECMAScript) {}

bool LinkAllowList::allows(std::string_view address) const {
  // regex_match needs the whole address to match, not only a prefix.
  return std::regex_match(address.begin(), address.end(), pattern_);
}

const LinkAllowList& build_link_allow_list() {
  // This function-local static is built once, and C++ makes that first initialisation thread-safe.
  static const LinkAllowList list(LinkHosts{std::string(kLinkDomain), std::string(kLinkTld),
                                            std::string(kLinkDevSuffix), std::string(kReleasePage)});
  return list;
}

}  // namespace ormavel::ui
