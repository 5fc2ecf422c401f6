/*
 * Keeps five optional failure rules behind one mutex; regler and effacer change them, and each
 * kind of failure has a method that callers query with a request path. consommer decides whether a
 * rule applies and counts it down, so asking is what uses it up. Only a stall waits, on a
 * condition variable signalled by regler, effacer and arreter, with generation_ telling a waiter
 * that the stall rule was replaced or cleared since it began.
 */
#include "pannes.hpp"

#include <chrono>
#include <stdexcept>

namespace velk::service_local {

namespace {

// An absent member gives none, leaving the default to the caller; a present one must be an integer
// of zero or more. Hence -1, the unlimited count, arises only by leaving "fois" out.
std::optional<std::int64_t> entier_positif(const nlohmann::json& objet, const char* cle) {
    if (!objet.contains(cle))
        return std::nullopt;
    const auto& v = objet.at(cle);
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0)
        throw std::invalid_argument(std::string("« ") + cle +
                                    " » : un entier positif est attendu.");
    return v.get<std::int64_t>();
}

// Generic because Regle is private to Pannes and cannot be named here. A spent rule still shows,
// with "fois" at 0, while one switched off shows as null.
nlohmann::json en_json(const auto& regle, const char* nom_valeur) {
    if (!regle)
        return nullptr;
    nlohmann::json j = {{"route", regle->prefixe}, {"fois", regle->fois}};
    if (nom_valeur != nullptr)
        j[nom_valeur] = regle->valeur;
    return j;
}

} // namespace

void Pannes::regler(const nlohmann::json& demande) {
    if (!demande.is_object())
        throw std::invalid_argument("Un objet JSON est attendu.");
    const auto lire = [](const nlohmann::json& d, const char* nom_valeur,
                         const char* route_par_defaut,
                         std::int64_t valeur_par_defaut) -> std::optional<Regle> {
        if (d.is_null())
            return std::nullopt;
        if (!d.is_object())
            throw std::invalid_argument("Chaque panne est un objet ou null.");
        Regle r;
        r.prefixe = route_par_defaut;
        if (d.contains("route")) {
            if (!d["route"].is_string())
                throw std::invalid_argument("« route » : un texte est attendu.");
            r.prefixe = d["route"].get<std::string>();
        }
        r.fois = entier_positif(d, "fois").value_or(-1);
        r.valeur =
            nom_valeur != nullptr ? entier_positif(d, nom_valeur).value_or(valeur_par_defaut) : 0;
        return r;
    };
    std::optional<Regle> occupe, couper, bloquer, plage, refuser;
    // These flags tell a failure that was not mentioned, which keeps its rule, from one set to
    // null, which loses it; both leave the optional empty.
    bool a_occupe = false, a_couper = false, a_bloquer = false, a_plage = false, a_refuser = false;
    for (const auto& [cle, valeur] : demande.items()) {
        if (cle == "stockage_occupe") {
            occupe = lire(valeur, "retry_after", "/api/depot", 10);
            a_occupe = true;
        } else if (cle == "couper") {
            couper = lire(valeur, "apres_octets", "/", 0);
            a_couper = true;
        } else if (cle == "bloquer") {
            bloquer = lire(valeur, "secondes", "/", 30);
            // Bounds how long one stalled request can hold its thread.
            if (bloquer && bloquer->valeur > 600)
                throw std::invalid_argument("« secondes » : 600 au plus.");
            a_bloquer = true;
        } else if (cle == "ignorer_plage") {
            plage = lire(valeur, nullptr, "/stockage/objet", 0);
            a_plage = true;
        } else if (cle == "refuser") {
            refuser = lire(valeur, "statut", "/", 401);
            if (refuser && (refuser->valeur < 400 || refuser->valeur > 599))
                throw std::invalid_argument("« statut » : entre 400 et 599.");
            a_refuser = true;
        } else {
            throw std::invalid_argument("Panne inconnue : " + cle + ".");
        }
    }
    // Everything has been read and checked by now, so a refused request throws before any rule
    // changes, and the lock is held only for the assignments.
    std::lock_guard g(verrou_);
    if (a_occupe)
        occupe_ = occupe;
    if (a_couper)
        couper_ = couper;
    if (a_plage)
        ignorer_plage_ = plage;
    if (a_refuser)
        refuser_ = refuser;
    if (a_bloquer) {
        bloquer_ = bloquer;
        // Mentioning "bloquer", even as null, frees the requests already stalled under the former
        // rule.
        ++generation_;
        reveil_.notify_all();
    }
}

void Pannes::effacer() {
    std::lock_guard g(verrou_);
    occupe_.reset();
    couper_.reset();
    bloquer_.reset();
    ignorer_plage_.reset();
    refuser_.reset();
    ++generation_;
    reveil_.notify_all();
}

void Pannes::arreter() {
    std::lock_guard g(verrou_);
    // No method of this class resets this, so stalls stay off from here on, even if regler sets a
    // new one.
    arret_ = true;
    reveil_.notify_all();
}

nlohmann::json Pannes::etat() const {
    std::lock_guard g(verrou_);
    return {{"stockage_occupe", en_json(occupe_, "retry_after")},
            {"couper", en_json(couper_, "apres_octets")},
            {"bloquer", en_json(bloquer_, "secondes")},
            {"ignorer_plage", en_json(ignorer_plage_, nullptr)},
            {"refuser", en_json(refuser_, "statut")}};
}

// The caller must hold verrou_. The path is tested before the count, so requests elsewhere use
// nothing up. With "fois" at 2, two matching calls return true and bring it to 0; the third
// returns false. A count of -1 is never decremented.
bool Pannes::consommer(std::optional<Regle>& regle, std::string_view chemin) {
    if (!regle || !chemin.starts_with(regle->prefixe))
        return false;
    if (regle->fois == 0)
        return false;
    if (regle->fois > 0 && --regle->fois == 0) {
        // Spent: kept with a count of zero so that the caller still reads its value below.
    }
    return true;
}

std::optional<int> Pannes::stockage_occupe(std::string_view chemin) {
    std::lock_guard g(verrou_);
    if (!consommer(occupe_, chemin))
        return std::nullopt;
    return static_cast<int>(occupe_->valeur);
}

std::optional<std::uint64_t> Pannes::coupure(std::string_view chemin) {
    std::lock_guard g(verrou_);
    if (!consommer(couper_, chemin))
        return std::nullopt;
    return static_cast<std::uint64_t>(couper_->valeur);
}

bool Pannes::ignorer_plage(std::string_view chemin) {
    std::lock_guard g(verrou_);
    return consommer(ignorer_plage_, chemin);
}

std::optional<int> Pannes::refus(std::string_view chemin) {
    std::lock_guard g(verrou_);
    if (!consommer(refuser_, chemin))
        return std::nullopt;
    return static_cast<int>(refuser_->valeur);
}

void Pannes::bloquer_si_demande(std::string_view chemin) {
    std::unique_lock g(verrou_);
    if (arret_ || !consommer(bloquer_, chemin))
        return;
    // Noted under the lock, so a change made at any time after the wait begins is seen as a
    // difference.
    const auto generation = generation_;
    // The duration is computed before the wait releases the lock, so effacer may reset bloquer_
    // meanwhile; the condition therefore reads only arret_ and generation_. It also guards against
    // spurious wake-ups.
    reveil_.wait_for(g, std::chrono::seconds(bloquer_->valeur),
                     [&] { return arret_ || generation_ != generation; });
}

} // namespace velk::service_local
