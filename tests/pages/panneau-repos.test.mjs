// The panel left open: its skeletons stop breathing once their section has an answer or an
// error, after 10 s in any case, and never move under reduced motion; the length of a network
// cut counts every second while the window shows.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { attendre, lancer } from "./soutien.mjs";
import { avecPanneau, calme, texte } from "./panneau-commun.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

// The running animations of the activities section's skeletons, with when each one ends.
const souffles = (essai) => essai.page.evaluate(() =>
  [...document.querySelectorAll("#section-activites .puce-squelette, #section-activites .barre")]
    .flatMap((e) => e.getAnimations())
    .filter((a) => a.playState !== "finished")
    .map((a) => ({ nom: a.animationName, fin: a.effect.getComputedTiming().endTime })));

const SQUELETTES = 3 + 3 * 2; // three chips, three lines of two bars

test("un squelette respire tant que sa section attend, 10 s au plus, et s'arrête à sa réponse ou à son erreur", async () => {
  for (const reponse of [{ valeur: [] }, { erreur: "Pas de réseau. Tes activités s'afficheront au retour." }]) {
    await avecPanneau(navigateur, { reponses: { activites: "attente" } }, async (essai) => {
      await attendre(async () => (await essai.enAttente()).some((a) => a.nom === "activites"),
        "la demande des activités");
      const avant = await souffles(essai);
      assert.equal(avant.length, SQUELETTES);
      for (const s of avant) {
        assert.equal(s.nom, "velk-souffle");
        assert.ok(s.fin > 0 && s.fin <= 10000, `fin du souffle à ${s.fin} ms`);
      }
      const i = (await essai.enAttente()).find((a) => a.nom === "activites").i;
      await essai.regler(i, reponse);
      await calme(essai);
      assert.deepEqual(await souffles(essai), [], JSON.stringify(reponse));
      assert.equal(await essai.page.evaluate(() =>
        document.querySelectorAll('#section-activites [aria-busy="true"]').length), 0);
    });
  }
});

test("sous le mouvement réduit, aucun squelette ne s'anime, même en attente", async () => {
  await avecPanneau(navigateur, { mouvementReduit: true, reponses: { activites: "attente" } }, async (essai) => {
    assert.deepEqual(await souffles(essai), []);
    assert.equal(await essai.page.evaluate(() =>
      getComputedStyle(document.querySelector(".puce-squelette")).animationName), "none");
  });
});

test("la durée de la coupure avance chaque seconde tant que la fenêtre se voit", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    const bandeau = async () => (await texte(essai, "bandeau"))?.replace(/\. VELK.*$/, "");
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: 16 });
    assert.equal(await bandeau(), "Pas de réseau depuis 16 secondes");
    await essai.page.clock.runFor(1000);
    assert.equal(await bandeau(), "Pas de réseau depuis 17 secondes");
    await essai.page.clock.runFor(5000);
    assert.equal(await bandeau(), "Pas de réseau depuis 22 secondes");
    // Past 90 s the words change unit: the count goes on from the program's own figure.
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: 88 });
    await essai.page.clock.runFor(2000);
    assert.equal(await bandeau(), "Pas de réseau depuis 2 minutes");

    // A hidden window is not repainted; shown again, it says the right length at once.
    const visibilite = (etat) => essai.page.evaluate((e) => {
      Object.defineProperty(document, "visibilityState", { get: () => e, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }, etat);
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: 30 });
    await visibilite("hidden");
    const minuteries = () => essai.page.evaluate(() => minuteurCoupure);
    assert.equal(await minuteries(), null);
    await essai.page.clock.runFor(10000);
    assert.equal(await bandeau(), "Pas de réseau depuis 30 secondes");
    await visibilite("visible");
    assert.equal(await bandeau(), "Pas de réseau depuis 40 secondes");
    await essai.page.clock.runFor(1000);
    assert.equal(await bandeau(), "Pas de réseau depuis 41 secondes");

    // Back online, or a cut of unknown length: nothing ticks.
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: null });
    assert.equal(await minuteries(), null);
    assert.equal(await bandeau(), "Pas de réseau");
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: 5 });
    await essai.emettre("reseau", { en_ligne: true, coupe_depuis: null });
    assert.equal(await minuteries(), null);
    assert.equal(await texte(essai, "bandeau"), null);
  });
});
