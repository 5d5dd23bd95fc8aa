// The outside addresses the catalogue code names: the Discogs web site and API, and our own
// contact address that goes into every request's user agent.
#pragma once

#include <string_view>

namespace core::discogs::endpoints {

// The catalogue's public web site: scheme and host, no trailing "/".
inline constexpr std::string_view public_site = "https://www.discogs.com";
// The domain of the public web site, as named to the user.
inline constexpr std::string_view public_domain = "discogs.com";
// The catalogue's API, used unless the environment names another base.
inline constexpr std::string_view api_base = "https://api.discogs.com";
// Where a user creates a personal access token.
inline constexpr std::string_view developer_settings = "https://www.discogs.com/settings/developers";
// The product's web site, the contact address Discogs asks every client to send.
inline constexpr std::string_view contact_url = "https://github.com/platterhand/platterhand";
// "Platterhand/0.4.0 +" and the contact address.
inline constexpr std::string_view user_agent =
    "Platterhand/0.4.0 +https://github.com/platterhand/platterhand";

}  // namespace core::discogs::endpoints
