// The panel's sentences of the section "Tes activités": the mirror's progress, the free space,
// the night's check, and the storage saver's box with its settings and its pass.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { lancer } from "./soutien.mjs";
import { avecPanneau, calme, commandes, texte, visible } from "./panneau-commun.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const lignesAvance = (essai) => essai.page.evaluate(() => [...document.querySelectorAll("#avancement .avance")]
  .map((l) => [l.querySelector(".haut").textContent, l.querySelector("[role=progressbar]").getAttribute("aria-valuenow")]));
const message = (essai) => essai.page.evaluate(() => {
  const m = document.getElementById("message");
  return m.hidden ? null : `${m.className.replace("bandeau", "").trim() || "info"}|${m.textContent}`;
});

const etatStockage = (champs = {}, reglages = {}) => ({
  reglages: { actif: true, delai_jours: 30, limite_go: 0, derniers: 5, ...reglages },
  octets: 0, projets: 0, gardes: 0, a_liberer: 0, octets_a_liberer: 0, quarantaine: 0, libres: 0, ...champs,
});

test("les gigaoctets de 10^9 octets, une décimale, la virgule", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    const cas = [[0, "0,0"], [999999999, "1,0"], [1234567890, "1,2"], [2500000000, "2,5"],
      [150000000000, "150,0"], [49999999, "0,0"], [null, "0,0"], [-5, "0,0"]];
    assert.deepEqual(await essai.page.evaluate((c) => c.map(([o]) => enGo(o)), cas), cas.map(([, t]) => t));
  });
});

test("le miroir : sa ligne d'avancement en octets ou en fichiers, sa phrase d'arrêt, rien pour un état nul", async () => {
  const PHRASE = "Envoi du dossier vers VELK arrêté : le disque est plein. Il reprendra au prochain lancement.";
  await avecPanneau(navigateur, {
    reponses: { miroir_etat: { valeur: { faits: 50, total: 200, octets: 2000000000, octets_total: 8000000000 } } },
  }, async (essai) => {
    // From the start sequence.
    assert.deepEqual(await lignesAvance(essai),
      [["Envoi du dossier vers VELK : 50 fichiers sur 200, 2,0 Go sur 8,0 Go25 %", "25"]]);
    assert.equal(await texte(essai, "miroir"), null);
    // Without bytes counted, the files give the amount.
    await essai.emettre("miroir", { faits: 60, total: 200, octets: 0, octets_total: 0 });
    assert.deepEqual(await lignesAvance(essai),
      [["Envoi du dossier vers VELK : 60 fichiers sur 200, 0,0 Go sur 0,0 Go30 %", "30"]]);
    // A stop: the sentence, no line; a null state changes nothing.
    await essai.emettre("miroir", { phrase: PHRASE });
    assert.deepEqual([await texte(essai, "miroir"), await lignesAvance(essai)], [PHRASE, []]);
    await essai.emettre("miroir", null);
    assert.deepEqual([await texte(essai, "miroir"), await lignesAvance(essai)], [PHRASE, []]);
    // Counts again: the sentence hides, the line comes back; the pass's last file takes it away.
    await essai.emettre("miroir", { faits: 25, total: 30, octets: 100, octets_total: 3000 });
    assert.equal(await texte(essai, "miroir"), null);
    assert.equal((await lignesAvance(essai)).length, 1);
    await essai.emettre("miroir", { faits: 30, total: 30, octets: 3000, octets_total: 3000 });
    assert.deepEqual(await lignesAvance(essai), []);
    await essai.emettre("miroir", { faits: 0, total: 0, octets: 0, octets_total: 0 });
    assert.deepEqual(await lignesAvance(essai), []);
  });
  await avecPanneau(navigateur, { reponses: { miroir_etat: { valeur: { phrase: PHRASE } } } }, async (essai) => {
    assert.equal(await texte(essai, "miroir"), PHRASE);
  });
});

test("la place libre à chaque relève de 60 s, le contrôle de la nuit par sa réponse et son événement", async () => {
  await avecPanneau(navigateur, {
    reponses: { place_etat: { valeur: { libres: 1, liberes: 0, phrase: "0,0 Go libérés, 123,4 Go libres" } } },
  }, async (essai) => {
    assert.equal(await texte(essai, "place"), "0,0 Go libérés, 123,4 Go libres");
    // A null report of the night's check at start leaves it hidden.
    assert.equal(await texte(essai, "canari"), null);
    await essai.repondre("place_etat", { valeur: { libres: 1, liberes: 2, phrase: "2,0 Go libérés, 121,4 Go libres" } });
    await essai.page.clock.runFor(60000);
    await calme(essai);
    assert.equal(await texte(essai, "place"), "2,0 Go libérés, 121,4 Go libres");
    // An answer without a sentence changes nothing.
    await essai.repondre("place_etat", { valeur: { libres: 1, liberes: 2 } });
    await essai.page.clock.runFor(60000);
    await calme(essai);
    assert.equal(await texte(essai, "place"), "2,0 Go libérés, 121,4 Go libres");
    assert.equal((await commandes(essai)).filter((n) => n === "place_etat").length, 3);

    await essai.emettre("canari", "Dossier et site identiques (12 projets).");
    assert.equal(await texte(essai, "canari"), "Contrôle de la nuit : Dossier et site identiques (12 projets).");
    for (const vide of ["", null]) {
      await essai.emettre("canari", vide);
      assert.equal(await texte(essai, "canari"), "Contrôle de la nuit : Dossier et site identiques (12 projets).");
    }
  });
  await avecPanneau(navigateur, { reponses: { canari_phrase: { valeur: "Pas pu se faire." } } }, async (essai) => {
    assert.equal(await texte(essai, "canari"), "Contrôle de la nuit : Pas pu se faire.");
  });
});

test("la boîte du stockage : ses phrases, son bouton, fermée à sa première venue", async () => {
  const boite = (essai) => essai.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    const d = document.getElementById("stockage");
    return {
      montree: !d.hidden, ouverte: d.open, phrase: t("stockage-phrase"), suite: t("stockage-suite"),
      bouton: !document.getElementById("stockage-passer").hidden,
      actif: document.getElementById("stockage-actif").checked,
      champs: ["delai", "derniers", "limite"].map((c) => document.getElementById(`stockage-${c}`).value),
    };
  });
  // [state, summary, what follows, button]
  const cas = [
    [etatStockage({ octets: 12345000000, projets: 3, a_liberer: 2, octets_a_liberer: 5e9, quarantaine: 8e8, libres: 1e11 },
      { actif: false, delai_jours: 45, derniers: 2, limite_go: 200 }),
    "12,3 Go pour 3 projets, 100,0 Go libres", "Coupé : tout reste sur ce PC.", false],
    [etatStockage({ octets: 4e9, projets: 1, a_liberer: 1, octets_a_liberer: 2.5e9, quarantaine: 8e8, libres: 5e10 }),
      "4,0 Go pour 1 projet, 50,0 Go libres",
      "1 projet dort : 2,5 Go à rendre s'ils sont identiques sur VELK. 0,8 Go déjà partis seront rendus au disque d'ici un jour.", true],
    [etatStockage({ octets: 9e9, projets: 4, a_liberer: 3, octets_a_liberer: 6e9, libres: 5e10 }),
      "9,0 Go pour 4 projets, 50,0 Go libres", "3 projets dorment : 6,0 Go à rendre s'ils sont identiques sur VELK.", true],
    [etatStockage({ octets: 9e9, projets: 4, libres: 5e10 }), "9,0 Go pour 4 projets, 50,0 Go libres",
      "Rien à libérer pour l'instant.", false],
    [etatStockage({ libres: 7e10, quarantaine: 1e9 }), "0,0 Go pour 0 projet, 70,0 Go libres",
      "Rien à libérer pour l'instant. 1,0 Go déjà partis seront rendus au disque d'ici un jour.", false],
    [{ reglages: { actif: true } }, "0,0 Go pour 0 projet, 0,0 Go libres", "Rien à libérer pour l'instant.", false],
  ];
  // No free-space sentence here: the box gives its own reading.
  await avecPanneau(navigateur, { reponses: { stockage_etat: { valeur: cas[0][0] }, place_etat: { valeur: null } } }, async (essai) => {
    await calme(essai);
    assert.deepEqual(await boite(essai), { montree: true, ouverte: false, phrase: cas[0][1], suite: cas[0][2],
      bouton: false, actif: false, champs: ["45", "2", "200"] });
    for (const [etat, phrase, suite, bouton] of cas.slice(1)) {
      await essai.page.evaluate((e) => direStockage(e), etat);
      const v = await boite(essai);
      assert.deepEqual([v.phrase, v.suite, v.bouton, v.actif], [phrase, suite, bouton, true], JSON.stringify(etat));
    }
    // A state without settings changes nothing.
    const avant = await boite(essai);
    await essai.page.evaluate(() => { direStockage({ octets: 1 }); direStockage(null); });
    assert.deepEqual(await boite(essai), avant);
  });
  // Refused at start: the box stays hidden, and nothing is reported.
  await avecPanneau(navigateur, {}, async (essai) => {
    await calme(essai);
    assert.equal(await visible(essai, "stockage"), false);
  });
});

test("une seule place libre : la boîte du stockage dit celle de la dernière relève, quelle que soit sa réponse", async () => {
  const phrases = (essai) => essai.page.evaluate(() =>
    [document.getElementById("place").textContent, document.getElementById("stockage-phrase").textContent]);
  await avecPanneau(navigateur, {
    reponses: {
      place_etat: { valeur: { libres: 56400000000, liberes: 0, phrase: "0,0 Go libérés, 56,4 Go libres" } },
      stockage_etat: { valeur: etatStockage({ octets: 4e9, projets: 1, libres: 55300000000 }) },
    },
  }, async (essai) => {
    await calme(essai);
    assert.deepEqual(await phrases(essai), ["0,0 Go libérés, 56,4 Go libres", "4,0 Go pour 1 projet, 56,4 Go libres"]);
    // The next reading changes both.
    await essai.repondre("place_etat", { valeur: { libres: 55300000000, liberes: 1e9, phrase: "1,0 Go libérés, 55,3 Go libres" } });
    await essai.page.clock.runFor(60000);
    await calme(essai);
    assert.deepEqual(await phrases(essai), ["1,0 Go libérés, 55,3 Go libres", "4,0 Go pour 1 projet, 55,3 Go libres"]);
    // A later answer of the box, read at another moment, keeps the figure shown.
    await essai.page.evaluate((e) => direStockage(e), etatStockage({ octets: 5e9, projets: 2, libres: 54e9 }));
    assert.deepEqual(await phrases(essai), ["1,0 Go libérés, 55,3 Go libres", "5,0 Go pour 2 projets, 55,3 Go libres"]);
  });
});

test("les réglages : tout part à chaque changement, les valeurs du programme reviennent, un champ tenu n'est pas écrasé", async () => {
  // The program's bounds, as it keeps them.
  const regler = (args) => {
    const r = args.reglages;
    window.reglagesTenus = { actif: r.actif, delai_jours: Math.min(365, Math.max(1, r.delai_jours)),
      limite_go: Math.min(100000, r.limite_go), derniers: Math.min(50, r.derniers) };
    return window.reglagesTenus;
  };
  const lire = () => ({ reglages: window.reglagesTenus ?? { actif: true, delai_jours: 30, limite_go: 0, derniers: 5 },
    octets: 0, projets: 0, gardes: 0, a_liberer: 0, octets_a_liberer: 0, quarantaine: 0, libres: 0 });
  await avecPanneau(navigateur, { reponses: { stockage_regler: regler, stockage_etat: lire } }, async (essai) => {
    await calme(essai);
    await essai.page.click("#stockage > summary");
    // Typed into a field that keeps the focus, then committed.
    const taper = (champ, valeur) => essai.page.evaluate(([c, v]) => {
      const e = document.getElementById(`stockage-${c}`);
      e.focus();
      e.value = v;
      e.dispatchEvent(new Event("change"));
    }, [champ, valeur]);
    const envoyes = async () => (await essai.appels()).filter((a) => a.nom === "stockage_regler").map((a) => a.args.reglages);
    const champ = (c) => essai.page.inputValue(`#stockage-${c}`);
    // [field, typed, delay sent]
    for (const [tape, envoye] of [["", 30], ["-3", 30], ["7.9", 7], ["400", 400], ["0", 0]]) {
      await taper("delai", tape);
      await calme(essai);
      assert.deepEqual((await envoyes()).at(-1), { actif: true, delai_jours: envoye, derniers: 5, limite_go: 0 }, tape);
      assert.equal(await message(essai), "ok|Réglage noté.");
      // The field has the focus: what was typed stays.
      assert.equal(await champ("delai"), tape);
    }
    // Left, and another setting changed: the bounded value in force shows.
    await essai.page.evaluate(() => document.getElementById("stockage-delai").blur());
    await taper("derniers", "80");
    await calme(essai);
    assert.deepEqual((await envoyes()).at(-1), { actif: true, delai_jours: 0, derniers: 80, limite_go: 0 });
    assert.deepEqual([await champ("delai"), await champ("derniers")], ["1", "80"]);
    await essai.page.evaluate(() => document.getElementById("stockage-derniers").blur());
    await essai.page.click("#stockage-actif");
    await calme(essai);
    // The fields are sent as they show: the bounded value comes back with the next state.
    assert.deepEqual((await envoyes()).at(-1), { actif: false, delai_jours: 1, derniers: 80, limite_go: 0 });
    assert.deepEqual([await champ("derniers"), await texte(essai, "stockage-suite")], ["50", "Coupé : tout reste sur ce PC."]);

    // Refused: the error, and the fields keep what the user left there.
    await essai.repondre("stockage_regler", { erreur: "Dossier des données introuvable." });
    await taper("limite", "12");
    await calme(essai);
    assert.equal(await message(essai), "grave|Dossier des données introuvable.");
    assert.equal(await champ("limite"), "12");
    await essai.repondre("stockage_regler", regler);
    await essai.repondre("stockage_etat", { erreur: "Pas de réseau." });
    await taper("limite", "13");
    await calme(essai);
    assert.equal(await message(essai), "grave|Pas de réseau.");
  });
});

test("« Libérer maintenant » : occupé, ce qui est parti, rien de parti est un succès, l'état relu, le bouton rendu", async () => {
  const dort = etatStockage({ a_liberer: 2, octets_a_liberer: 3e9, projets: 2, octets: 3e9 });
  // [pass result, message]
  const cas = [
    [{ projets: 2, octets: 3e9 }, "ok|2 projets repassent en ligne seulement : 3,0 Go rendus au disque d'ici un jour. " +
      "Ils restent sur VELK, « Ouvrir » les retélécharge."],
    [{ projets: 1, octets: 1.2e9 }, "ok|1 projet repasse en ligne seulement : 1,2 Go rendus au disque d'ici un jour. " +
      "Ils restent sur VELK, « Ouvrir » les retélécharge."],
    [{ projets: 0, octets: 0 }, "ok|Rien n'est parti : ce qui dort n'est pas encore identique sur VELK, ou est ouvert."],
  ];
  await avecPanneau(navigateur, { reponses: { stockage_etat: { valeur: dort } } }, async (essai) => {
    await calme(essai);
    await essai.page.click("#stockage > summary");
    const b = () => essai.page.locator("#stockage-passer")
      .evaluate((x) => [x.textContent, x.disabled, x.hidden]);
    for (const [resultat, attendu] of cas) {
      assert.deepEqual(await b(), ["Libérer maintenant", false, false]);
      await essai.repondre("stockage_passer", "attente");
      await essai.page.click("#stockage-passer");
      assert.deepEqual(await b(), ["Vérification sur VELK…", true, false]);
      const lus = (await commandes(essai)).filter((n) => n === "stockage_etat").length;
      const attente = (await essai.enAttente()).find((a) => a.nom === "stockage_passer" && !a.regle);
      await essai.regler(attente.i, { valeur: resultat });
      await calme(essai);
      assert.equal(await message(essai), attendu);
      assert.equal((await commandes(essai)).filter((n) => n === "stockage_etat").length, lus + 1);
    }
    assert.deepEqual(await b(), ["Libérer maintenant", false, false]);
    // The pass refused; then a pass done whose state is refused: the error replaces its message.
    await essai.repondre("stockage_passer", { erreur: "Connecte-toi dans la fenêtre VELK." });
    await essai.page.click("#stockage-passer");
    await calme(essai);
    assert.equal(await message(essai), "grave|Connecte-toi dans la fenêtre VELK.");
    await essai.repondre("stockage_passer", { valeur: { projets: 1, octets: 1e9 } });
    await essai.repondre("stockage_etat", { erreur: "Pas de réseau." });
    await essai.page.click("#stockage-passer");
    await calme(essai);
    assert.equal(await message(essai), "grave|Pas de réseau.");
    assert.deepEqual(await b(), ["Libérer maintenant", false, false]);
    // A state with nothing left to free hides the button.
    await essai.page.evaluate((e) => direStockage(e), etatStockage());
    assert.equal((await b())[2], true);
  });
});
