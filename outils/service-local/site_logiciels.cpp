/*
 * Serves the page where a signed-in user picks one music software, and builds the line naming the
 * preferred one. A POST stores the choice twice in the same profiles row: as a JSON array in
 * logiciels and as a plain identifier in logiciel_prefere. The form reads the first column back
 * and the line reads the second, so the two have to be written together. One table of identifiers
 * both filters what a POST may store and supplies the shown names. The list of installed software
 * is filled in by the browser script, not by the server.
 */
#include "site_logiciels.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "base.hpp"
#include "http.hpp"
#include "outils.hpp"
#include "service.hpp"
#include "site.hpp"

namespace velk::service_local {

namespace {

// The identifiers the program knows, with the names it shows.
constexpr std::array<std::pair<const char*, const char*>, 9> LOGICIELS = {{
    {"ableton", "Ableton Live"},
    {"fl-studio", "FL Studio"},
    {"logic", "Logic Pro"},
    {"pro-tools", "Pro Tools"},
    {"cubase", "Cubase"},
    {"studio-one", "Studio One"},
    {"reaper", "Reaper"},
    {"bitwig", "Bitwig Studio"},
    {"garageband", "GarageBand"},
}};

// What the program finds on this computer, asked through the object its hook script gives the
// page, as on the Bureau VELK page.
constexpr const char* SCRIPT_LOGICIELS = R"js(<script>
(() => {
  const liste = document.getElementById("sur-ce-pc");
  const bureau = window.__VELK_BUREAU__;
  const ligne = (texte) => {
    const li = document.createElement("li");
    li.textContent = texte;
    liste.appendChild(li);
  };
  if (!bureau) {
    ligne("Le bureau VELK n'est pas joignable sur cet ordinateur.");
    return;
  }
  bureau.logiciels().then((l) => {
    liste.replaceChildren();
    const installes = (l && Array.isArray(l.installes)) ? l.installes : [];
    if (!installes.length) ligne("Aucun logiciel de musique trouvé sur cet ordinateur.");
    for (const i of installes) {
      const modeles = (i.modeles || []).length ? ` — modèles : ${i.modeles.join(", ")}`
        : " — aucun modèle";
      ligne(i.nom + (i.id === l.prefere ? " (préféré)" : "") + modeles);
    }
  }, (e) => ligne(typeof e === "string" ? e : String((e && e.message) || e)));
})();
</script>)js";

// Parsing runs with exceptions off, so a missing row, malformed text, an empty array or a first
// element that is not a string all give "", which the form shows as "Aucun". Only the first
// element counts: ["reaper","cubase"] gives "reaper".
std::string choisi(Service& s, const std::string& utilisateur) {
    Transaction t(s.base());
    const auto l = t.base().une("SELECT logiciels FROM profiles WHERE id = ?", {utilisateur});
    const auto j = l ? nlohmann::json::parse(texte((*l)[0]), nullptr, false) : nlohmann::json();
    return j.is_array() && !j.empty() && j[0].is_string() ? j[0].get<std::string>() : "";
}

} // namespace

std::string ligne_logiciel_prefere(Service& s, const std::string& utilisateur) {
    std::string prefere;
    {
        // The inner block ends the transaction as soon as the value is read, before any text is
        // built.
        Transaction t(s.base());
        const auto l =
            t.base().une("SELECT logiciel_prefere FROM profiles WHERE id = ?", {utilisateur});
        prefere = l ? texte((*l)[0]) : "";
    }
    // An identifier missing from the table is shown as stored: "reaper" becomes "Reaper", while
    // "autre" stays "autre". Stored text can therefore reach the HTML, hence the escaping below.
    std::string nom = prefere.empty() ? "aucun" : prefere;
    for (const auto& [id, affiche] : LOGICIELS) {
        if (prefere == id) {
            nom = affiche;
        }
    }
    return fmt::format(R"(<p id="logiciel-prefere">Logiciel préféré sur le site : {}</p>)",
                       echapper_html(nom));
}

void page_mes_logiciels(Service& s, const httplib::Request& req, httplib::Response& res,
                        Corps& corps) {
    const auto session = session_de_page(s, req, res);
    if (!session.identite) {
        rediriger(res, "/login?suite=" + pourcent_encoder(req.path));
        return;
    }
    const auto& utilisateur = session.identite->utilisateur;
    if (req.method == "POST") {
        const auto champs = lire_formulaire(lire_corps(corps, 64 * 1024));
        const auto id = valeur_formulaire(champs, "logiciel");
        bool connu = id.empty();
        for (const auto& [i, nom] : LOGICIELS)
            connu = connu || id == i;
        // An unknown identifier writes nothing and still gets the redirect, without a message.
        if (connu) {
            Transaction t(s.base());
            // "reaper" is stored as ["reaper"], and the empty choice as [], which choisi reads
            // back as "".
            const auto liste = id.empty() ? nlohmann::json::array() : nlohmann::json::array({id});
            t.base().ecrire("UPDATE profiles SET logiciels = ?, logiciel_prefere = ? WHERE id = ?",
                            {liste.dump(), id.empty() ? Valeur{} : Valeur(id), utilisateur});
            t.valider();
        }
        rediriger(res, CHEMIN_MES_LOGICIELS);
        return;
    }
    const auto actuel = choisi(s, utilisateur);
    std::string options =
        fmt::format(R"(<option value=""{}>Aucun</option>)", actuel.empty() ? " selected" : "");
    // When the stored identifier is not in the table, no option carries "selected" and the browser
    // falls back to the first one, "Aucun".
    for (const auto& [id, nom] : LOGICIELS)
        options += fmt::format(R"(<option value="{}"{}>{}</option>)", id,
                               actuel == id ? " selected" : "", nom);
    // The script goes in as an argument, not as part of the format string, because fmt would try
    // to read its braces as placeholders.
    const auto contenu = fmt::format(R"(<h1>Mes logiciels</h1>
<p><a href="/app/projects">Tes projets</a></p>
<form method="post" action="{}">
<label>Le logiciel de musique avec lequel je travaille <select name="logiciel">{}</select></label>
<button type="submit">Enregistrer</button>
</form>
<h2>Sur cet ordinateur</h2>
<ul id="sur-ce-pc"><li>…</li></ul>
{})",
                                     CHEMIN_MES_LOGICIELS, options, SCRIPT_LOGICIELS);
    repondre_html(res, 200, page("Mes logiciels — VELK", contenu));
}

} // namespace velk::service_local
