#pragma once
#include <filesystem>
#include <string>
#include <vector>

// The stand-in's own certificate authority and its server certificate, made once and kept in the
// data folder so that the program and its web view can trust them through VELK_CA.
namespace velk::service_local {

struct Certificats {
    std::filesystem::path autorite; // ac.pem: the authority's certificate, to trust
    std::filesystem::path chaine;   // serveur.pem: server certificate followed by the authority's
    std::filesystem::path cle;      // serveur-cle.pem
};

// `noms` are the DNS names the server certificate must carry besides 127.0.0.1 and ::1. A server
// certificate that misses one, expires within 30 days or was not signed by the kept authority is
// made again; the authority itself is kept as long as it exists, so trust set up once stays.
Certificats preparer_certificats(const std::filesystem::path& dossier,
                                 const std::vector<std::string>& noms);

} // namespace velk::service_local
