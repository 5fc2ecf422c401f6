#pragma once
// The application's built-in configuration: values fixed when the program is built, which the
// shell and its services read from the application context. The program's own code uses the same
// constants, so that one version text and one scheme name hold everywhere.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/page_globale.hpp"
#include "socle/version_semantique.hpp"

namespace velk::configuration {

inline constexpr std::string_view NOM_PRODUIT = "VELK";
inline constexpr std::string_view NOM_PAQUET = "velk-desktop";
inline constexpr std::string_view DESCRIPTION_PAQUET = "VELK pour Mac et Windows";
inline constexpr std::string_view DOSSIER_INTERFACE = "../interface";
inline constexpr std::array<std::string_view, 5> ICONES_PAQUET = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.icns", "icons/icon.ico",
};

// The deep-link scheme: addresses the system hands to the program (a sign-in return).
inline constexpr std::string_view SCHEMA_LIENS = "velk-bureau";

// The web views' own URI schemes. The bridge shares its name with the deep-link scheme and
// nothing else; the assets have a scheme of their own, so that the site can reach the bridge but
// never load the program's pages.
inline constexpr std::string_view SCHEMA_PONT = "velk-bureau";
inline constexpr std::string_view SCHEMA_ACTIFS = "velk-interface";
inline constexpr std::string_view ORIGINE_ACTIFS = "velk-interface://localhost";

// Updater: the manifest's path under the site, and the placeholder of the running version.
inline constexpr std::string_view CHEMIN_MAJ =
    "/telechargements/maj-windows.json?depuis={{current_version}}";
inline constexpr std::string_view VERSION_COURANTE = "{{current_version}}";
inline constexpr std::string_view MODE_INSTALLATION = "passive";

// Semantic version 2.0.0 (socle/version_semantique.hpp).
using socle::lire_version;
using socle::VersionSemantique;

struct ReglagesLiens {
    std::vector<std::string> schemas;
};

struct ReglagesMaj {
    std::vector<std::string> adresses; // each may hold "{{current_version}}"
    std::string cle_publique;          // base64 minisign public key; empty: nothing verifies
    std::string mode_installation;
};

// The updater's settings: the built address when one is given, else the site's manifest.
ReglagesMaj reglages_maj(std::string_view origine_site, std::string_view adresse_construite,
                         std::string_view cle_publique);

// An updater address with the running version put in place of "{{current_version}}".
std::string adresse_verification(std::string_view modele, std::string_view version);

struct Configuration {
    std::string nom_produit;
    std::string version;
    std::string identifiant;
    std::string dossier_interface;
    std::vector<std::string> icones;
    std::optional<std::string> politique_securite; // none: pages are served exactly as stored
    bool page_globale = true;                      // given to every page of every window
    ReglagesLiens liens;
    ReglagesMaj maj;
};

// Package information given to the shell beside the configuration.
struct InfoPaquet {
    std::string nom;
    VersionSemantique version;
    std::string auteurs;
    std::string description;
    std::string nom_paquet;
};

struct Icone {
    std::uint32_t largeur = 0;
    std::uint32_t hauteur = 0;
    std::span<const std::uint8_t> rgba; // rows from top to bottom
};

// The fixed fields of the desktop entry. The platform layer writes the entry at run time, since
// its Exec line names the running program; the icon is installed under the identifier's name.
struct EntreeBureau {
    std::string_view nom;
    std::string_view icone;
    std::string_view types_mime;
};
EntreeBureau entree_bureau();

// The shell's page global and the site's origin given to every page (plateforme/page_globale.hpp).
using plateforme::GESTIONNAIRE_COQUILLE;
using plateforme::GLOBALE_SITE;
using plateforme::MONDE_COQUILLE;
using plateforme::script_site;
using plateforme::ScriptPage;
using plateforme::scripts_page_globale;

} // namespace velk::configuration
