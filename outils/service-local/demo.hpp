#pragma once

// The demo account and a few projects, seeded once on a start with --demo.
namespace velk::service_local {

class Service;

inline constexpr const char* EMAIL_DEMO = "demo@velk.local";

void preparer_demo(Service& s);

} // namespace velk::service_local
