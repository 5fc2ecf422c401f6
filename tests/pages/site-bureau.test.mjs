// The stand-in site's "Bureau VELK" page (its script as the stand-in serves it) over a stand-in of
// the bridge object whose calls the test settles one by one: each action's outcome takes the place
// of the one before, and the version section says its own outcomes.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { lancer, ouvrir } from "./soutien.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

// The page's script, read from the stand-in's source.
function scriptBureau() {
  const source = readFileSync(new URL("../../outils/service-local/site.cpp", import.meta.url), "utf8");
  const debut = source.indexOf('SCRIPT_BUREAU = R"(') + 'SCRIPT_BUREAU = R"('.length;
  return source.slice(debut, source.indexOf(')";', debut));
}

// The bridge object: every call waits in window.attentes until the test settles it.
const PONT = `<script>
window.attentes = [];
window.__VELK_BUREAU__ = new Proxy({}, { get: (_, nom) => (...args) =>
  new Promise((ok, ko) => window.attentes.push({ nom, args, ok, ko })) });
</script>`;

const PAGE = `<!doctype html><meta charset="utf-8"><title>Bureau VELK</title><body>
<p id="message"></p><p id="depot" hidden></p>
<p id="etat">…</p><p><button id="bascule" hidden>Suspendre</button></p>
<table><tbody id="taches"></tbody></table>
<p><label><input type="checkbox" id="demarrage"> Lancer VELK</label></p>
<ul id="activites"></ul><ul id="veilles"></ul>
<p id="version">…</p><p id="version-message"></p>
<ul id="logiciels"></ul>
<ul id="projets"><li data-id="p1" data-titre="Album">Album <span class="actions"></span>
 <span class="detail"></span><div class="attente"></div></li></ul>
${PONT}${scriptBureau()}`;

const CHOIX_OUVERT = "Le choix d'un dossier est déjà ouvert : il est revenu devant.";

async function avecBureau(corps) {
  const essai = await ouvrir(navigateur, { pages: { "/bureau.html": PAGE } });
  try {
    await essai.aller("bureau.html");
    // Settles the oldest waiting call of `nom`: {valeur} resolves, {erreur} rejects.
    // `dernier`: the newest one instead.
    essai.regler = async (nom, issue, dernier = false) => {
      const fait = await essai.page.evaluate(([n, i, d]) => {
        const k = d ? window.attentes.findLastIndex((a) => a.nom === n) : window.attentes.findIndex((a) => a.nom === n);
        if (k < 0) return false;
        const [a] = window.attentes.splice(k, 1);
        if ("erreur" in i) a.ko(i.erreur); else a.ok(i.valeur);
        return true;
      }, [nom, issue, dernier]);
      assert.ok(fait, `aucun appel ${nom} en attente`);
      await essai.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    };
    essai.enAttente = (nom) => essai.page.evaluate((n) => window.attentes.filter((a) => a.nom === n).length, nom);
    essai.lire = (id) => essai.page.evaluate((i) => {
      const e = document.getElementById(i);
      return `${e.className === "erreur" ? "erreur|" : ""}${e.textContent}`;
    }, id);
    essai.cliquer = (texte) => essai.page.evaluate((t) =>
      [...document.querySelectorAll("button")].find((b) => b.textContent === t).click(), texte);
    await corps(essai);
  } finally {
    await essai.fermer();
  }
}

const REGLAGES = (dossier) => ({
  demarrage_session: false, veilles: [],
  activites: [{ org: "o1", nom: "Perso", dossier }],
});

test("le message de la page est celui de la dernière action, un succès muet l'efface", async () => {
  await avecBureau(async (essai) => {
    await essai.regler("reglages", { valeur: REGLAGES(null) });
    assert.equal(await essai.lire("message"), "");

    // A second click while the dialog is open: the program brings it forward and says so; the
    // dialog's own answer then takes that place.
    await essai.cliquer("Choisir le dossier");
    await essai.cliquer("Choisir le dossier");
    await essai.regler("choisirDossier", { erreur: CHOIX_OUVERT }, true);
    assert.equal(await essai.lire("message"), `erreur|${CHOIX_OUVERT}`);
    await essai.regler("choisirDossier", { valeur: { annule: true } });
    assert.equal(await essai.lire("message"), "Choix annulé.");
    await essai.regler("reglages", { valeur: REGLAGES(null) });
    assert.equal(await essai.lire("message"), "Choix annulé.");

    // The folder chosen next: the cancelled choice is no longer said.
    await essai.cliquer("Choisir le dossier");
    await essai.regler("choisirDossier", { valeur: { annule: false, chemin: "/home/u/Sons" } });
    await essai.regler("reglages", { valeur: REGLAGES("/home/u/Sons") });
    assert.equal(await essai.lire("message"), "Dossier suivi : /home/u/Sons");

    // A refusal, then a success with nothing to say: the refusal goes.
    await essai.cliquer("Oublier");
    await essai.regler("ecrireReglages", { erreur: "Le bureau VELK a refusé la demande." });
    assert.equal(await essai.lire("message"), "erreur|Le bureau VELK a refusé la demande.");
    await essai.cliquer("Oublier");
    await essai.regler("ecrireReglages", { valeur: REGLAGES(null) });
    assert.equal(await essai.lire("message"), "");

    // A cancelled choice, then the folder chosen elsewhere (the panel): the page's news of it
    // clears what was said here.
    await essai.cliquer("Choisir le dossier");
    await essai.regler("choisirDossier", { valeur: { annule: true } });
    await essai.regler("reglages", { valeur: REGLAGES(null) });
    assert.equal(await essai.lire("message"), "Choix annulé.");
    await essai.page.evaluate(() => window.dispatchEvent(new CustomEvent("velk-bureau:activites")));
    await essai.regler("reglages", { valeur: REGLAGES("/home/u/Ailleurs") });
    assert.equal(await essai.lire("message"), "");

    // "État ici" answered: an earlier refusal is gone.
    await essai.cliquer("État ici");
    await essai.regler("etat", { erreur: "Le site n'a pas répondu." });
    assert.equal(await essai.lire("message"), "erreur|Le site n'a pas répondu.");
    await essai.cliquer("État ici");
    await essai.regler("etat", { valeur: { suivi: false } });
    assert.equal(await essai.lire("message"), "");
  });
});

test("la section des versions dit ses issues à côté d'elle, la suivante remplace la précédente", async () => {
  await avecBureau(async (essai) => {
    await essai.regler("reglages", { valeur: REGLAGES(null) });
    await essai.regler("miseAJour", { valeur: { version: "1.6.12", prete: "1.7.0" } });
    assert.equal(await essai.lire("version"), "Version 1.6.12 — la version 1.7.0 est prête Installer");
    await essai.cliquer("Installer");
    await essai.regler("installerMiseAJour", { erreur: "La mise à jour n'est pas vérifiée." });
    assert.equal(await essai.lire("version-message"), "erreur|La mise à jour n'est pas vérifiée.");
    assert.equal(await essai.lire("message"), "");
    await essai.cliquer("Installer");
    await essai.regler("installerMiseAJour", { valeur: { installe: "1.7.0" } });
    assert.equal(await essai.lire("version-message"), "Installation de 1.7.0 dès que les envois sont finis.");
    assert.equal(await essai.lire("message"), "");
  });
  // A failed reading of the version stays in its section, not in the page's message.
  await avecBureau(async (essai) => {
    await essai.regler("miseAJour", { erreur: "Le bureau VELK n'est pas joignable sur cet ordinateur." });
    assert.equal(await essai.lire("version-message"), "erreur|Le bureau VELK n'est pas joignable sur cet ordinateur.");
    assert.equal(await essai.lire("message"), "");
  });
});

test("les comptes des envois disent qu'ils sont ceux de la file", async () => {
  await avecBureau(async (essai) => {
    await essai.regler("envois", { valeur: { suspendu: false, en_cours: 1, en_attente: 2, erreurs: 0, faits: 3, taches: [] } });
    assert.equal(await essai.lire("etat"),
      "File des envois (fichiers déposés ou importés, pas les dossiers suivis) : 1 en cours, 2 en attente, 0 en échec, 3 envoyé(s)");
  });
});
