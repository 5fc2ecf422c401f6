#pragma once

// The demo account and a few projects, seeded once on a start with --demo.
namespace velk::service_local {

class Service;

inline constexpr const char* EMAIL_DEMO = "demo@velk.local";
// The demo user's recording studio, which scripts/lancer gives the program as VELK_STUDIO_ORG.
inline constexpr const char* STUDIO_DEMO = "05d10000-0000-4000-8000-00000000d311";

void preparer_demo(Service& s);

} // namespace velk::service_local
