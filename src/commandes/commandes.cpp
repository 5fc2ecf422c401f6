// The dispatcher: one call, its row, its arguments, its guard, its body in its form, and exactly
// one answer.

#include "commandes/commandes_interne.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "etat/erreurs.hpp"
#include "etat/json.hpp"
#include "noyau/runtime_coquille.hpp"
#include "socle/faute.hpp"

namespace velk::commandes {

namespace {

// One null shared by the whole program, so `Appel::valeur` can hand out a reference for an absent
// key that outlives the call.
const nlohmann::json& rien() {
    static const nlohmann::json valeur;
    return valeur;
}

// The kind check of one present value; the JSON reader's description of a mismatch.
Resultat<void> verifier(Genre genre, const nlohmann::json& valeur) {
    switch (genre) {
    case Genre::texte:
        if (auto lu = json::lire_texte(valeur); !lu) {
            return Echec(std::move(lu.error()));
        }
        return {};
    case Genre::drapeau:
        if (auto lu = json::lire_booleen(valeur); !lu) {
            return Echec(std::move(lu.error()));
        }
        return {};
    case Genre::u32:
        if (auto lu = json::lire_u32(valeur); !lu) {
            return Echec(std::move(lu.error()));
        }
        return {};
    case Genre::objet:
        // Arrays pass as well as objects; a body that needs one of the two has to tell them apart
        // itself, or leave it to the argument's `controle`.
        if (!valeur.is_object() && !valeur.is_array()) {
            return Echec(json::type_invalide(valeur, "a map or a sequence"));
        }
        return {};
    }
    return {};
}

// Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
// object. Like `[1]` or `null`, it becomes `{}`, so a required argument is then reported as
// missing rather than as a syntax error.
nlohmann::json lire_arguments(const std::string& texte) {
    auto valeur = nlohmann::json::parse(texte, nullptr, false);
    return valeur.is_object() ? std::move(valeur) : nlohmann::json::object();
}

// What the row says before its body runs: an argument error, the guard's answer, or nothing
// (the body may run).
std::optional<ReponseCommande> avant_le_corps(const Ligne& ligne, Appel& appel) {
    // Row order decides which error the page sees, since the first bad argument ends the check.
    // The values read here are dropped; the body fetches them again through `Appel`.
    for (const auto& argument : ligne.arguments) {
        auto lu = lire_argument(ligne.nom, argument, appel.arguments);
        if (!lu) {
            return ReponseCommande(std::unexpected(std::move(lu.error())));
        }
    }
    if (ligne.garde == Garde::aucune) {
        return std::nullopt;
    }
    // The result reads in reverse of its name: holding a value means the window may go on, and
    // only the error side carries a refusal.
    auto refus = main::refuser_page_site(appel.invocation.fenetre);
    if (refus) {
        return std::nullopt;
    }
    if (ligne.garde == Garde::refuse) {
        return ReponseCommande(std::unexpected(std::move(refus.error())));
    }
    // The remaining guard turns the page away quietly: it gets a success carrying the row's empty
    // answer, and the body does not run.
    return ReponseCommande(std::string(ligne.reponse_vide));
}

// A body that threw: its panic line to the journal, its text to the page.
ReponseCommande panique(std::exception_ptr erreur, const std::source_location& lieu) {
    socle::signaler_panique(erreur, lieu);
    return std::unexpected("panique : " + socle::decrire_panique(erreur, lieu));
}

void regler(const plateforme::RepondeurCommande& repondeur, ReponseCommande reponse) {
    if (reponse) {
        repondeur.resoudre(std::move(*reponse));
    } else {
        repondeur.rejeter(std::move(reponse.error()));
    }
}

// Lives in the task's frame: when the run time goes away with the task unfinished, the frame is
// destroyed and the page still gets its one answer.
struct Reglement {
    plateforme::RepondeurCommande repondeur;
    std::string_view nom;

    ~Reglement() {
        // After a normal end `regler` has already answered, so this destructor only acts when the
        // frame goes away early.
        if (repondeur.repondu()) {
            return;
        }
        // Formatting may allocate and throw, and an exception leaving a destructor would end the
        // program.
        try {
            repondeur.rejeter(fmt::format("Command {} stopped before its end", nom));
        } catch (...) {
            // Out of memory at shutdown: the responder's own end still rejects the call.
        }
    }
};

// Everything is taken by value because the coroutine frame must own it: the references `servir`
// received may be gone once the task suspends.
boost::asio::awaitable<void> executer_tache(Ligne ligne, Appel appel,
                                            plateforme::RepondeurCommande repondeur,
                                            std::source_location lieu) {
    // Built before the arguments are parsed, so that an exception outside the `try` below still
    // ends in a rejection.
    Reglement reglement{repondeur, ligne.nom};
    appel.arguments = lire_arguments(appel.invocation.arguments);
    auto reponse = avant_le_corps(ligne, appel);
    if (!reponse) {
        // Covers both the call that creates the body's task and the run of that task, so a throw
        // from either becomes one panic answer.
        try {
            auto operation = ligne.tache(std::move(appel));
            reponse = co_await std::move(operation);
        } catch (...) {
            reponse = panique(std::current_exception(), lieu);
        }
    }
    regler(repondeur, std::move(*reponse));
}

} // namespace

// --- Arguments ---

std::string erreur_argument(std::string_view cle, std::string_view commande,
                            std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", cle, commande, detail);
}

// Three outcomes: an error, an empty optional for an optional argument left out, or a copy of the
// checked value.
Resultat<std::optional<nlohmann::json>> lire_argument(std::string_view commande,
                                                      const Argument& argument,
                                                      const nlohmann::json& arguments) {
    const nlohmann::json* valeur = nullptr;
    if (arguments.is_object()) {
        if (auto trouve = arguments.find(argument.cle); trouve != arguments.end()) {
            valeur = &*trouve;
        }
    }
    // An explicit null counts as absent, but an optional argument of the wrong kind still fails
    // below.
    if (argument.optionnel && (valeur == nullptr || valeur->is_null())) {
        return std::optional<nlohmann::json>();
    }
    if (valeur == nullptr) {
        // For `org` missing from `activite_finder`, the page reads: invalid args `org` for command
        // `activite_finder`: command activite_finder missing required key org.
        return Echec(erreur_argument(
            argument.cle, commande,
            fmt::format("command {} missing required key {}", commande, argument.cle)));
    }
    if (auto verifie = verifier(argument.genre, *valeur); !verifie) {
        return Echec(erreur_argument(argument.cle, commande, verifie.error()));
    }
    // Runs after the kind check, so the row's own control can rely on the value's kind.
    if (argument.controle != nullptr) {
        if (auto controle = argument.controle(*valeur); !controle) {
            return Echec(erreur_argument(argument.cle, commande, controle.error()));
        }
    }
    return std::optional<nlohmann::json>(*valeur);
}

// Absent and null look the same to the caller. The reference points into `arguments` or to the
// shared null, so it must not outlive this `Appel`.
const nlohmann::json& Appel::valeur(std::string_view cle) const {
    if (auto trouve = arguments.find(cle); trouve != arguments.end()) {
        return *trouve;
    }
    return rien();
}

// Throws on anything but a string, null included, so it suits keys the row declares as required
// text; `texte_si` is the one for optional keys. Inside a body, the dispatcher turns that throw
// into a panic answer.
std::string Appel::texte(std::string_view cle) const {
    return valeur(cle).get<std::string>();
}

std::optional<std::string> Appel::texte_si(std::string_view cle) const {
    const auto& v = valeur(cle);
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

bool Appel::drapeau(std::string_view cle) const {
    return valeur(cle).get<bool>();
}

std::optional<bool> Appel::drapeau_si(std::string_view cle) const {
    const auto& v = valeur(cle);
    return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
}

std::uint32_t Appel::u32(std::string_view cle) const {
    auto lu = json::lire_u32(valeur(cle));
    if (!lu) {
        // Reached when a body reads a key its row did not check as a `u32`, which is a programming
        // error and not the page's.
        throw socle::Faute(fmt::format("argument {} lu sans être vérifié", cle));
    }
    return *lu;
}

// --- Serving ---

std::string json_reponse(const nlohmann::json& valeur) {
    // Compact output; invalid UTF-8 is replaced with U+FFFD, where the default handler would
    // throw.
    return valeur.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void servir(const Ligne& ligne, app::Appli& appli, const plateforme::Invocation& invocation,
            const plateforme::RepondeurCommande& repondeur, const Lanceur& lancer,
            std::source_location lieu) {
    if (ligne.forme == Forme::tache) {
        try {
            // The arguments go in empty because `executer_tache` parses them itself, inside the
            // task. A direct command is parsed, run and answered below, before `servir` returns.
            lancer(executer_tache(ligne, Appel{&appli, invocation, {}, lancer}, repondeur, lieu));
        } catch (...) {
            // Never started: its frame is gone with nothing settled.
            regler(repondeur, panique(std::current_exception(), lieu));
        }
        return;
    }
    Appel appel{&appli, invocation, lire_arguments(invocation.arguments), lancer};
    auto reponse = avant_le_corps(ligne, appel);
    if (!reponse) {
        try {
            reponse = ligne.direct(appel);
        } catch (...) {
            reponse = panique(std::current_exception(), lieu);
        }
    }
    regler(repondeur, std::move(*reponse));
}

bool distribuer(app::Appli& appli, const plateforme::Invocation& invocation,
                const plateforme::RepondeurCommande& repondeur, const Lanceur& lancer) {
    const Ligne* ligne = trouver(invocation.commande);
    // Both cases leave before the responder is touched, so the caller may still settle it. A true
    // result says the command was taken on, not that it succeeded.
    if (ligne == nullptr || !ligne->cablee()) {
        return false;
    }
    servir(*ligne, appli, invocation, repondeur, lancer);
    return true;
}

bool distribuer(app::Appli& appli, const plateforme::Invocation& invocation,
                const plateforme::RepondeurCommande& repondeur) {
    static const Lanceur coquille = [](boost::asio::awaitable<void> tache) {
        main::lancer_coquille(std::move(tache));
    };
    return distribuer(appli, invocation, repondeur, coquille);
}

// The handler keeps a reference to `appli`, which must outlive it, and owns its launcher. An empty
// launcher selects the overload that starts tasks through the shell.
plateforme::GestionnaireCommande gestionnaire(app::Appli& appli, Lanceur lancer) {
    return [&appli, lancer = std::move(lancer)](plateforme::Invocation invocation,
                                                plateforme::RepondeurCommande repondeur) {
        const bool servie = lancer ? distribuer(appli, invocation, repondeur, lancer)
                                   : distribuer(appli, invocation, repondeur);
        if (!servie) {
            repondeur.rejeter(fmt::format("Command {} not found", invocation.commande));
        }
    };
}

plateforme::GestionnaireCommande gestionnaire(app::Appli& appli) {
    return gestionnaire(appli, Lanceur{});
}

} // namespace velk::commandes
