// The panel's notices: the update offer, the first-run welcome, the last notifications, the
// autostart question and the notification test.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { lancer } from "./soutien.mjs";
import { avecPanneau, calme, commandes, rapports, texte, visible } from "./panneau-commun.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const bouton = (essai, id) => essai.page.evaluate((i) => {
  const b = document.getElementById(i);
  return [b.textContent, b.disabled];
}, id);

test("la mise à jour prête : proposée au départ ou par maj-prete, installée seulement sur le bouton", async () => {
  const QUOI = (v) => `VELK ${v} remplacera la version installée. L'application se relancera, et ce qui attend repartira ensuite.`;
  await avecPanneau(navigateur, { reponses: { maj_disponible: { valeur: null }, maj_installer: "attente" } }, async (essai) => {
    assert.equal(await visible(essai, "maj"), false);
    for (const vide of [null, ""]) await essai.emettre("maj-prete", vide);
    assert.equal(await visible(essai, "maj"), false);
    await essai.emettre("maj-prete", "1.7.0");
    assert.equal(await texte(essai, "maj-quoi"), QUOI("1.7.0"));
    assert.equal((await commandes(essai)).includes("maj_installer"), false);

    await essai.page.click("#maj-installer");
    assert.deepEqual(await bouton(essai, "maj-installer"), ["Installation…", true]);
    const [installation] = (await essai.enAttente()).filter((a) => a.nom === "maj_installer");
    await essai.regler(installation.i, { erreur: "Le paquet de la mise à jour n'a pas pu être vérifié." });
    await calme(essai);
    assert.deepEqual(await bouton(essai, "maj-installer"), ["Installer et relancer", false]);
    assert.equal(await texte(essai, "message"), "Le paquet de la mise à jour n'a pas pu être vérifié.Réessayer");
    await essai.page.click("#message button");
    assert.equal((await commandes(essai)).filter((n) => n === "maj_installer").length, 2);
    // Still offered.
    assert.ok(await visible(essai, "maj"));
  });
  await avecPanneau(navigateur, { reponses: { maj_disponible: { valeur: "1.6.13" } } }, async (essai) => {
    assert.equal(await texte(essai, "maj-quoi"), QUOI("1.6.13"));
  });
});

test("l'accueil du premier lancement : montré sur la phrase du programme, parti pour de bon après « J'ai compris »", async () => {
  const PHRASE = "par l'icône VELK dans la zone de notification, près de l'horloge";
  // The program's side: the phrase until the welcome is marked read (kept across a reload).
  const accueil = () => (sessionStorage.getItem("accueil-lu") ? null
    : "par l'icône VELK dans la zone de notification, près de l'horloge");
  const vu = () => { sessionStorage.setItem("accueil-lu", "1"); return null; };
  await avecPanneau(navigateur, { echelle: 2, taille: { width: 520, height: 620 }, reponses: { accueil, accueil_vu: vu } }, async (essai) => {
    assert.equal(await texte(essai, "accueil-ou"), `Tu retrouveras ce panneau ${PHRASE}.`);
    assert.deepEqual(await essai.page.evaluate(() => {
      const carte = document.getElementById("accueil");
      return [carte.querySelector("h2").textContent, carte.querySelector("img").currentSrc.split("/").pop(),
        carte.querySelector("img").alt, [...carte.querySelectorAll("li b")].map((b) => b.textContent)];
    }), ["Bienvenue dans VELK", "medaillon-144.png", "VELK",
      ["Déposer un dossier de pistes", "Veiller un dossier", "Être prévenu"]]);
    await essai.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await essai.capture("panneau-accueil");
    await essai.page.click("#accueil-compris");
    assert.equal(await visible(essai, "accueil"), false);
    assert.ok((await commandes(essai)).includes("accueil_vu"));
    // The same page loaded again: the program answers null, the card stays away.
    await essai.page.reload();
    await essai.page.evaluate(() => demarrage);
    assert.deepEqual((await commandes(essai)).filter((n) => n.startsWith("accueil")), ["accueil"]);
    assert.equal(await visible(essai, "accueil"), false);
  });
  // Marking it read was refused: hidden for this page all the same, and reported.
  await avecPanneau(navigateur, { reponses: { accueil: { valeur: PHRASE }, accueil_vu: "attente" } }, async (essai) => {
    await essai.page.click("#accueil-compris");
    // Hidden before the program has answered.
    assert.equal(await visible(essai, "accueil"), false);
    const [marque] = (await essai.enAttente()).filter((a) => a.nom === "accueil_vu");
    await essai.regler(marque.i, { erreur: "Dossier des données introuvable." });
    await calme(essai);
    assert.equal(await visible(essai, "accueil"), false);
    assert.equal((await rapports(essai)).at(-1), "accueil_vu : Dossier des données introuvable.");
    assert.equal(await texte(essai, "message"), null);
  });
});

test("les dernières notifications : les 8 plus récentes, Ouvrir quand il y a un lien, section cachée sans rien", async () => {
  const nouvelles = Array.from({ length: 12 }, (_, i) => ({
    id: `n${i}`, type: "mix", titre: `Nouvelle ${i}`, corps: i % 3 === 0 ? null : `Corps ${i}`,
    lien: i % 2 === 0 ? `/app/projects/p${i}` : null, quand: "2026-01-15T09:00:00Z",
  }));
  await avecPanneau(navigateur, { reponses: { nouvelles: { valeur: nouvelles }, ouvrir_lien: { erreur: "Pas pu se faire (500)" } } }, async (essai) => {
    const rangs = () => essai.page.evaluate(() => [...document.querySelectorAll("#nouvelles > .veille")].map((r) =>
      [r.querySelector(".nom").firstChild.textContent, r.querySelector(".sous")?.textContent ?? null,
        r.querySelector("button")?.textContent ?? null]));
    assert.deepEqual(await rangs(), nouvelles.slice(0, 8).map((n) => [n.titre, n.corps, n.lien ? "Ouvrir" : null]));
    await essai.page.click("#nouvelles > .veille:nth-child(3) button");
    assert.deepEqual((await essai.appels()).filter((a) => a.nom === "ouvrir_lien").map((a) => a.args), [{ lien: "/app/projects/p2" }]);
    await calme(essai);
    assert.equal(await texte(essai, "message"),
      "Pas pu se faire. Le souci vient de chez nous, on a été prévenus. Réessaie dans un instant.");

    await essai.emettre("nouvelles", [nouvelles[11]]);
    assert.deepEqual(await rangs(), [["Nouvelle 11", "Corps 11", null]]);
    await essai.emettre("nouvelles", []);
    assert.equal(await visible(essai, "section-nouvelles"), false);
  });
  await avecPanneau(navigateur, {}, async (essai) => {
    assert.equal(await visible(essai, "section-nouvelles"), false);
  });
});

test("la question du lancement à l'ouverture de session : seulement quand il est coupé, avec le focus", async () => {
  const QUESTION = "section-demarrage";
  const focus = async (essai) => (await essai.appels()).filter((a) => a.nom === "#focus").length;
  for (const [reponse, montree] of [[{ valeur: true }, false], [{ valeur: false }, true], [{ erreur: "Pas pu se faire." }, false]]) {
    await avecPanneau(navigateur, { reponses: { demarrage_actif: reponse } }, async (essai) => {
      assert.equal(await visible(essai, QUESTION), false);
      await essai.emettre("proposer-demarrage", null);
      await calme(essai);
      assert.equal(await visible(essai, QUESTION), montree, JSON.stringify(reponse));
      assert.equal(await focus(essai), montree ? 1 : 0, JSON.stringify(reponse));
      assert.deepEqual(await rapports(essai), "erreur" in reponse ? ["demarrage_actif : Pas pu se faire."] : []);
    });
  }

  const reponses = { demarrage_actif: { valeur: false }, demarrage_automatique: "attente" };
  await avecPanneau(navigateur, { reponses }, async (essai) => {
    await essai.emettre("proposer-demarrage", null);
    await calme(essai);
    await essai.page.click("#demarrage-oui");
    assert.equal(await visible(essai, QUESTION), false);
    let [appel] = (await essai.enAttente()).filter((a) => a.nom === "demarrage_automatique");
    assert.deepEqual(appel.args, { actif: true });
    await essai.regler(appel.i, { erreur: "Le système n'a pas accepté le changement." });
    await calme(essai);
    assert.equal(await texte(essai, "message"), "Le système n'a pas accepté le changement.Réessayer");
    // The retry gives the same answer again.
    await essai.page.click("#message button");
    [, appel] = (await essai.enAttente()).filter((a) => a.nom === "demarrage_automatique");
    assert.deepEqual(appel.args, { actif: true });
    await essai.regler(appel.i, { valeur: true });
    await calme(essai);
    assert.equal(await texte(essai, "message"), "C'est noté : VELK se lancera à l'ouverture de ta session.");
  });
  await avecPanneau(navigateur, { reponses }, async (essai) => {
    await essai.emettre("proposer-demarrage", null);
    await calme(essai);
    await essai.page.click("#demarrage-non");
    assert.equal(await visible(essai, QUESTION), false);
    assert.equal((await commandes(essai)).includes("demarrage_automatique"), false);
  });
});

test("l'essai de notification : bouton occupé, réponse dite, refus signalé sans changer le texte", async () => {
  const AVANT = "Réservation, mix livré, paiement reçu : VELK te prévient, même fenêtre fermée.";
  const APRES = "Bannière envoyée. Si rien n'apparaît, vérifie les réglages de notifications de ton système pour VELK.";
  const NON_AFFICHEE = "Notification non affichée : aucun service de notification ne répond.";
  for (const [reponse, attendu] of [[{ valeur: true }, APRES], [{ valeur: false }, NON_AFFICHEE],
    [{ erreur: "Notifications indisponibles." }, AVANT]]) {
    await avecPanneau(navigateur, { reponses: { essayer_notification: "attente" } }, async (essai) => {
      assert.equal(await texte(essai, "essai-retour"), AVANT);
      await essai.page.click("#essai-notif");
      assert.deepEqual(await bouton(essai, "essai-notif"), ["Envoi…", true]);
      const [appel] = (await essai.enAttente()).filter((a) => a.nom === "essayer_notification");
      await essai.regler(appel.i, reponse);
      await calme(essai);
      assert.deepEqual(await bouton(essai, "essai-notif"), ["Essayer une notification", false]);
      assert.equal(await texte(essai, "essai-retour"), attendu);
      assert.deepEqual(await rapports(essai),
        "erreur" in reponse ? ["essayer_notification : Notifications indisponibles."] : []);
    });
  }
});
