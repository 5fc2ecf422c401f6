// Writes the program's embedded assets, each looked up through the asset table (and so
// decompressed as the shell would serve it), into a folder for the page tests:
//
//   ecrire_actifs DOSSIER [--origine ORIGINE]...
//
// DOSSIER/<key without its leading "/"> holds each asset's plain bytes; DOSSIER/actifs.json
// holds {"actifs": {key: {"type": content type, "taille": bytes}}, "globales_site": {origin:
// the shell's script that gives a page that origin}, "scripts_coquille": [{"nom", "texte",
// "monde"}: the scripts of the shell's page global, in their order]}. A folder left by an earlier
// run is replaced; any other non-empty folder is refused.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/actifs.hpp"
#include "interface/configuration.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANIFESTE = "actifs.json";

int echouer(const std::string& texte) {
    std::fprintf(stderr, "ecrire_actifs : %s\n", texte.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return echouer("usage : ecrire_actifs DOSSIER [--origine ORIGINE]...");
    }
    const fs::path dossier = argv[1];
    std::vector<std::string> origines;
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--origine" && i + 1 < argc) {
            origines.emplace_back(argv[++i]);
        } else {
            return echouer(std::string("argument inattendu : ") + argv[i]);
        }
    }

    std::error_code ec;
    if (fs::exists(dossier, ec)) {
        if (!fs::is_empty(dossier, ec) && !fs::exists(dossier / MANIFESTE, ec)) {
            return echouer(dossier.string() + " n'est pas un dossier d'actifs écrit par cet outil");
        }
        fs::remove_all(dossier, ec);
        if (ec) {
            return echouer(dossier.string() + " : " + ec.message());
        }
    }

    nlohmann::json manifeste = {{"actifs", nlohmann::json::object()},
                                {"globales_site", nlohmann::json::object()}};
    for (const auto cle : velk::actifs::cles(velk::actifs::table())) {
        const auto octets = velk::actifs::chercher(cle);
        if (!octets) {
            return echouer("l'actif " + std::string(cle) + " ne se décompresse pas");
        }
        const fs::path cible = dossier / fs::path(std::string(cle.substr(1)));
        fs::create_directories(cible.parent_path(), ec);
        std::ofstream sortie(cible, std::ios::binary);
        sortie.write(reinterpret_cast<const char*>(octets->data()),
                     static_cast<std::streamsize>(octets->size()));
        if (!sortie.flush()) {
            return echouer(cible.string() + " n'a pas pu être écrit");
        }
        manifeste["actifs"][std::string(cle)] = {
            {"type", std::string(velk::actifs::type_contenu(cle))}, {"taille", octets->size()}};
    }
    for (const auto& origine : origines) {
        manifeste["globales_site"][origine] = velk::configuration::script_site(origine);
    }
    manifeste["scripts_coquille"] = nlohmann::json::array();
    for (const auto& script : velk::configuration::scripts_page_globale()) {
        manifeste["scripts_coquille"].push_back({{"nom", std::string(script.nom)},
                                                 {"texte", std::string(script.texte)},
                                                 {"monde", std::string(script.monde)}});
    }

    fs::create_directories(dossier, ec);
    std::ofstream sortie(dossier / MANIFESTE, std::ios::binary);
    sortie << manifeste.dump(2) << '\n';
    if (!sortie.flush()) {
        return echouer((dossier / MANIFESTE).string() + " n'a pas pu être écrit");
    }
    std::printf("%zu actifs écrits dans %s\n", manifeste["actifs"].size(), dossier.c_str());
    return 0;
}
