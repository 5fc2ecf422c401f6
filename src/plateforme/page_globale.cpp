// The shell's page global: what every page gets to reach the program.
//
// In the page's world, `window.__VELK_COQUILLE__`:
//   invoke(nom, args = {})  a promise of the reply (null when there is none), rejected with a
//                           plain text;
//   listen(nom, rappel)     a promise of the function that stops listening; `rappel` receives
//                           {event, id, payload}; refused like any call when the rules say so;
//   fenetreCourante()       the current window, whose setFocus() brings it to the front.
// The shell delivers an event by evaluating, in the page's world,
//   window.__VELK_COQUILLE_EVT__ && window.__VELK_COQUILLE_EVT__(<name as JSON>, <payload as JSON>)
//
// Calls cross to the isolated world as DOM events carrying JSON text; there the relay posts
// {nom, args} (as JSON text) to the shell's handler "velkcoquille" and expects back, as a value or
// as JSON text, {ok: true, valeur} or {ok: false, erreur}. The relay takes a request by cancelling
// its event. The engine may run the relay after the page's first scripts (the main window's hook
// listens from the document's start): a request that no relay took waits for the relay's
// "velk-coquille-relais" event, which it sends once it listens. The shell decides every call from
// the web view's own address and label, never from what the page says about itself.
//
// Before all of these, every web view gets the service site's origin as the read-only text
// `window.__VELK_SITE__` (script_site), so that the pages learn the address the program runs
// against.

#include "plateforme/page_globale.hpp"

#include <fmt/format.h>

#include "etat/json.hpp"

namespace velk::plateforme {

namespace {

constexpr std::string_view RELAIS = R"js((() => {
  "use strict";
  const messages = window.webkit && window.webkit.messageHandlers;
  const canal = messages && messages.velkcoquille;
  const repondre = (n, r) => {
    const reponse = { n, ok: r.ok === true, valeur: r.valeur, erreur: r.erreur };
    document.dispatchEvent(
      new CustomEvent("velk-coquille-reponse", { detail: JSON.stringify(reponse) }));
  };
  document.addEventListener("velk-coquille-demande", (e) => {
    e.preventDefault();
    let demande;
    try { demande = JSON.parse(String(e.detail)); } catch (_) { return; }
    if (!demande || typeof demande.n !== "number") return;
    const nom = String(demande.nom);
    if (!canal) {
      repondre(demande.n, { ok: false, erreur: `Command ${nom} not allowed by ACL` });
      return;
    }
    const args = demande.args === undefined || demande.args === null ? {} : demande.args;
    canal.postMessage(JSON.stringify({ nom, args })).then(
      (brut) => {
        let r = brut;
        if (typeof r === "string") {
          try { r = JSON.parse(r); } catch (_) { r = null; }
        }
        if (!r || typeof r.ok !== "boolean") {
          r = { ok: false, erreur: "La coquille a répondu de façon illisible." };
        }
        repondre(demande.n, r);
      },
      (err) => repondre(demande.n, {
        ok: false,
        erreur: String(err && err.message !== undefined ? err.message : err),
      }));
  });
  document.dispatchEvent(new CustomEvent("velk-coquille-relais"));
})();
)js";

constexpr std::string_view COQUILLE = R"js((() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__VELK_COQUILLE__")) return;
  const attentes = new Map();
  let numero = 0;
  // True when the relay took the request.
  const transmettre = (detail) => !document.dispatchEvent(
    new CustomEvent("velk-coquille-demande", { detail, cancelable: true }));
  let avantLeRelais = [];
  document.addEventListener("velk-coquille-relais", () => {
    const demandes = avantLeRelais;
    avantLeRelais = [];
    for (const detail of demandes) if (!transmettre(detail)) avantLeRelais.push(detail);
  });
  document.addEventListener("velk-coquille-reponse", (e) => {
    let r;
    try { r = JSON.parse(String(e.detail)); } catch (_) { return; }
    const attente = r && attentes.get(r.n);
    if (!attente) return;
    attentes.delete(r.n);
    if (r.ok === true) attente.ok(r.valeur === undefined ? null : r.valeur);
    else attente.ko(String(r.erreur));
  });
  const invoke = (nom, args = {}) => new Promise((ok, ko) => {
    const n = ++numero;
    let detail;
    try {
      detail = JSON.stringify({ n, nom: String(nom), args: args === undefined ? {} : args });
    } catch (err) {
      ko(String(err));
      return;
    }
    attentes.set(n, { ok, ko });
    if (!transmettre(detail)) avantLeRelais.push(detail);
  });
  const ecoutes = Object.create(null);
  let numeroEcoute = 0;
  const listen = (nom, rappel) => {
    const evenement = String(nom);
    return invoke("evenement:ecouter", { evenement }).then(() => {
      const id = ++numeroEcoute;
      (ecoutes[evenement] || (ecoutes[evenement] = [])).push({ id, rappel });
      return () => {
        const liste = ecoutes[evenement] || [];
        const i = liste.findIndex((x) => x.id === id);
        if (i >= 0) liste.splice(i, 1);
        return invoke("evenement:cesser", { evenement, id }).then(() => undefined, () => undefined);
      };
    });
  };
  // A handler that throws must not keep the others from the event; its error still reaches
  // the page's own error handler.
  const distribuer = (nom, charge) => {
    const evenement = String(nom);
    const liste = ecoutes[evenement];
    if (!liste) return;
    for (const { id, rappel } of liste.slice()) {
      try { rappel({ event: evenement, id, payload: charge }); }
      catch (err) { setTimeout(() => { throw err; }, 0); }
    }
  };
  const fenetre = Object.freeze({
    setFocus: () => invoke("fenetre:prendre_focus").then(() => undefined),
  });
  const figer = (nom, valeur) => Object.defineProperty(window, nom,
    { value: valeur, writable: false, configurable: false, enumerable: false });
  figer("__VELK_COQUILLE__", Object.freeze({ invoke, listen, fenetreCourante: () => fenetre }));
  figer("__VELK_COQUILLE_EVT__", distribuer);
})();
)js";

constexpr ScriptPage SCRIPTS[] = {
    {"relais", RELAIS, MONDE_COQUILLE},
    {"coquille", COQUILLE, ""},
};

} // namespace

std::span<const ScriptPage> scripts_page_globale() {
    return SCRIPTS;
}

std::string script_site(std::string_view origine) {
    return fmt::format("Object.defineProperty(window, \"{}\", {{ value: {}, writable: false, "
                       "configurable: false, enumerable: false }});\n",
                       GLOBALE_SITE, json::litteral_script(origine));
}

} // namespace velk::plateforme
