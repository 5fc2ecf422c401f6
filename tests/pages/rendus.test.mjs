// The renders page of the "rendus" window: what it paints of the render state, the late
// sessions and the render queue, its words, its controls and how it reports its own errors.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { attendre, lancer, ouvrir } from "./soutien.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const MISE_A_L_ECART = "Les rendus automatiques sont mis de côté.";

// A quiet program: the light off, nothing rendered, nothing late.
const DEPART = {
  rendus_etat: { valeur: { feu_vert: false, missions: [], journal: [] } },
  rendus_en_retard: { valeur: [] },
  rendus_file: { valeur: null },
  erreur_panneau: { valeur: null },
};

// Lets the page's pending promise callbacks run.
const calme = async (essai) => {
  for (let i = 0; i < 3; i += 1) {
    await essai.page.evaluate(() => new Promise((fini) => setTimeout(fini, 0)));
  }
};

async function avecRendus(reponses, corps, options = {}) {
  const { attendreDepart, ...reste } = options;
  const essai = await ouvrir(navigateur, { ...reste, reponses: { ...DEPART, ...reponses } });
  try {
    await essai.aller("rendus.html");
    if (attendreDepart !== false) await essai.page.evaluate(() => demarrage);
    await calme(essai);
    await corps(essai);
  } finally {
    await essai.fermer();
  }
}

const commandes = async (essai) => (await essai.appels()).map((a) => a.nom)
  .filter((n) => n !== "erreur_panneau");
const rapports = async (essai) => (await essai.appels())
  .filter((a) => a.nom === "erreur_panneau").map((a) => a.args.texte);
const texte = (essai, id) => essai.page.evaluate((i) => {
  const e = document.getElementById(i);
  return e.hidden ? null : e.textContent;
}, id);
const message = (essai) => essai.page.evaluate(() => {
  const m = document.getElementById("message");
  return { texte: m.textContent, grave: m.classList.contains("grave") };
});
const missions = (essai) => essai.page.evaluate(() => [...document.querySelectorAll("#missions > li")]
  .map((l) => {
    const etat = l.querySelector(".etat");
    const b = l.querySelector("button");
    return {
      titre: l.querySelector(".titre").textContent, etat: etat.textContent,
      couleur: getComputedStyle(etat).color,
      bouton: b ? { id: b.dataset.reessayer, nom: b.getAttribute("aria-label") } : null,
    };
  }));
const couleur = (essai, variable) => essai.page.evaluate((v) => {
  const e = document.createElement("span");
  e.style.color = `var(${v})`;
  document.body.append(e);
  const c = getComputedStyle(e).color;
  e.remove();
  return c;
}, variable);

let numero = 0;
const mission = (champs = {}) => {
  numero += 1;
  return { id: `m${numero}`, als: `/home/demo/VELK/Set ${numero}.als`, titre: `Titre ${numero}`, projet: null,
    stems: false, etat: "fini", origine: "auto", cree: 1, debut: null, fin: null, estime_s: null,
    sorties: [], message: null, tentatives: 0, pas_avant: null, chance_version: null, ...champs };
};

test("peindre : les récents, le bouton Stop, les états et le journal", async () => {
  const suite = Array.from({ length: 31 }, (_, i) => mission({ titre: `Piste ${i}` }));
  const cas = [
    { nom: "aucune mission", etat: { feu_vert: false, missions: [] }, vide: true, stop: false, titres: [] },
    { nom: "sans missions du tout", etat: {}, vide: true, stop: false, titres: [] },
    { nom: "seulement en attente", etat: { feu_vert: true, missions: [mission({ etat: "en_attente" }), mission({ etat: "en_attente" })] },
      vide: true, stop: false, titres: [], feu: true },
    { nom: "31 missions", etat: { missions: suite }, vide: false, stop: false,
      titres: suite.slice(1).reverse().map((m) => m.titre) },
    { nom: "une en cours", etat: { missions: [mission({ etat: "en_attente" }), mission({ titre: "Nuit", etat: "en_cours" })] },
      vide: false, stop: true, titres: ["Nuit"] },
  ];
  await avecRendus({}, async (essai) => {
    const vif = await couleur(essai, "--vif");
    for (const c of cas) {
      await essai.page.evaluate((e) => peindre(e), c.etat);
      assert.equal(await texte(essai, "vide"), c.vide ? "Rien en file." : null, c.nom);
      assert.equal(await texte(essai, "stop"), c.stop ? "Stop" : null, c.nom);
      assert.equal(await essai.page.evaluate(() => document.getElementById("feu-vert").checked), c.feu === true, c.nom);
      const lignes = await missions(essai);
      assert.deepEqual(lignes.map((l) => l.titre), c.titres, c.nom);
      if (c.stop) assert.deepEqual([lignes[0].etat, lignes[0].couleur], ["en cours", vif]);
    }

    // Each state word, its colour and its retry button.
    const etats = [
      ["en_cours", "en cours", "--vif", false], ["fini", "fini", "--bien", false],
      ["erreur", "erreur", "--mal", true], ["arretee", "arrêtée", "--doux", true],
      ["a_regarder", "à regarder", "--mal", true], ["perdue", "perdue", "--doux", false],
      ["<b>x</b>", "<b>x</b>", "--doux", false],
    ];
    const liste = etats.map(([etat], i) => mission({ id: `e${i}`, titre: `T${i}`, etat, stems: i === 4 }));
    await essai.page.evaluate((m) => peindre({ missions: m }), liste);
    const lignes = (await missions(essai)).reverse();
    for (const [i, [, libelle, teinte, bouton]] of etats.entries()) {
      assert.equal(lignes[i].etat, libelle, libelle);
      assert.equal(lignes[i].couleur, await couleur(essai, teinte), libelle);
      assert.deepEqual(lignes[i].bouton, bouton
        ? { id: `e${i}`, nom: `Réessayer T${i}${i === 4 ? " avec stems" : ""}` } : null, libelle);
    }
    assert.equal(await essai.page.evaluate(() => document.querySelectorAll("#missions b").length), 0);

    // Title, stems, length and message.
    await essai.page.evaluate((m) => peindre({ missions: m }), [
      mission({ titre: "A", stems: true, estime_s: 185, message: "relancé à la main ; part au prochain moment calme" }),
      mission({ titre: "B", estime_s: 0, message: "" }), mission({ titre: "C", estime_s: 59 }),
      mission({ titre: "D", estime_s: 60 })]);
    assert.deepEqual((await missions(essai)).map((l) => l.titre).reverse(), [
      "A (stems), environ 3 min 05 srelancé à la main ; part au prochain moment calme", "B", "C, environ 59 s",
      "D, environ 1 min 00 s"]);

    // The journal box: given, emptied by an empty list, kept when the state carries none.
    await essai.page.evaluate(() => peindre({ missions: [], journal: ["un", "deux"] }));
    assert.equal(await texte(essai, "journal"), "un\ndeux");
    await essai.page.evaluate(() => peindre({ missions: [] }));
    assert.equal(await texte(essai, "journal"), "un\ndeux");
    await essai.page.evaluate(() => peindre({ journal: [] }));
    assert.equal(await texte(essai, "journal"), "");
  });
});

test("les événements : rendus repeint sans toucher au journal, rendus-journal repeint tout", async () => {
  await avecRendus({
    rendus_etat: { valeur: { feu_vert: false, missions: [mission({ titre: "Avant" })], journal: ["ligne 1"] } },
  }, async (essai) => {
    assert.deepEqual(await essai.page.evaluate(() => window.__VELK_ESSAI__.ecoutes()),
      { rendus: 1, "rendus-journal": 1 });
    // The listeners were there before the first command.
    assert.deepEqual(await commandes(essai), ["rendus_etat", "rendus_en_retard", "rendus_file"]);
    assert.equal(await texte(essai, "journal"), "ligne 1");

    await essai.emettre("rendus", { feu_vert: true, maitres: [], missions: [mission({ titre: "Après", etat: "en_cours" })],
      journal: ["jamais peint"] });
    await calme(essai);
    assert.deepEqual((await missions(essai)).map((l) => l.titre), ["Après"]);
    assert.equal(await texte(essai, "stop"), "Stop");
    assert.equal(await essai.page.evaluate(() => document.getElementById("feu-vert").checked), true);
    assert.equal(await texte(essai, "journal"), "ligne 1");
    assert.equal((await commandes(essai)).length, 3);

    await essai.repondre("rendus_etat", { valeur: { feu_vert: false, missions: [], journal: ["ligne 1", "ligne 2"] } });
    await essai.repondre("rendus_en_retard", { valeur: [{ als: "C:\\Live\\Nuit.als", projectId: "p1" }] });
    await essai.emettre("rendus-journal", "ligne 2");
    await calme(essai);
    assert.deepEqual((await commandes(essai)).slice(3), ["rendus_etat", "rendus_en_retard", "rendus_file"]);
    assert.equal(await texte(essai, "journal"), "ligne 1\nligne 2");
    assert.equal(await texte(essai, "vide"), "Rien en file.");
    assert.equal(await texte(essai, "retard"), "NuitRendreAvec stems");
    // Nothing more without an event: no timer, no poll.
    await new Promise((fini) => setTimeout(fini, 300));
    assert.equal((await commandes(essai)).length, 6);
  });
});

test("les mots : duree, quand, pluriel et le nom des sessions", async () => {
  await avecRendus({}, async (essai) => {
    const connu = Date.parse("2025-11-05T09:07:00+01:00") / 1000;
    const cas = [
      ["duree", [0], ""], ["duree", [null], ""], ["duree", [undefined], ""], ["duree", [45], "45 s"],
      ["duree", [59], "59 s"], ["duree", [60], "1 min 00 s"], ["duree", [185], "3 min 05 s"],
      ["duree", [3600], "60 min 00 s"],
      ["quand", [0], "jamais"], ["quand", [null], "jamais"], ["quand", [connu], "05/11/25 09:07"],
      ["pluriel", [0, "session", "sessions"], "0 session"], ["pluriel", [1, "session", "sessions"], "1 session"],
      ["pluriel", [2, "session", "sessions"], "2 sessions"],
      ["html", [null], ""], ["html", ["a<b>&\"c\"'"], "a&lt;b&gt;&amp;&quot;c&quot;'"],
    ];
    for (const [f, args, attendu] of cas) {
      assert.equal(await essai.page.evaluate(([f, a]) => window[f](...a), [f, args]), attendu, `${f}(${args})`);
    }

    await essai.page.evaluate(() => peindreRetard([
      { als: "C:\\Users\\demo\\Projets\\Nuit Project\\Ma session.ALS", projectId: "p1" },
      { als: "/home/demo/VELK/Nuit Project/Ma session.ALS" },
      { als: "/home/demo/VELK/sans extension" },
      { als: "/home/demo/VELK/live.als.bak" },
    ]));
    const lignes = await essai.page.evaluate(() => [...document.querySelectorAll("#retard > li")].map((l) =>
      [l.querySelector(".titre").textContent, ...[...l.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"))]));
    assert.deepEqual(lignes, [
      ["Ma session", "Rendre Ma session", "Rendre Ma session avec stems"],
      ["Ma session", "Rendre Ma session", "Rendre Ma session avec stems"],
      ["sans extension", "Rendre sans extension", "Rendre sans extension avec stems"],
      ["live.als.bak", "Rendre live.als.bak", "Rendre live.als.bak avec stems"],
    ]);
    assert.equal(await texte(essai, "retard-vide"), null);
    assert.equal(await texte(essai, "tout-rendre"), "Tout rendre");
    await essai.page.evaluate(() => peindreRetard(null));
    assert.equal(await texte(essai, "retard-vide"), "Tout est à jour.");
    assert.equal(await texte(essai, "tout-rendre"), null);
  });
});

const REGLE = (n, mot) => `La règle « versions live » en retire ${n} ${mot} (« live » dans le nom de la session ou d'un dossier du projet).`;

test("peindreChoix : le résumé, la règle live, les plugins et les projets", async () => {
  const lire = (essai) => essai.page.evaluate(() => ({
    resume: document.getElementById("choix-resume").textContent,
    live: document.getElementById("choix-live").textContent,
    coche: document.getElementById("rendre-live").checked,
    plugins: document.getElementById("choix-plugins").hidden ? null : document.getElementById("choix-plugins").textContent,
    projets: [...document.querySelectorAll("#choix-projets > .projet")].map((p) => ({
      tete: p.querySelector("label").textContent,
      coche: p.querySelector("input[data-projet]").checked,
      sessions: [...p.querySelectorAll("li")].map((l) => ({
        nom: l.querySelector(".titre").textContent,
        details: l.querySelector(".details").textContent,
        coche: l.querySelector("input").checked,
        desactivee: l.querySelector("input").disabled,
        barree: getComputedStyle(l.querySelector(".titre")).textDecorationLine === "line-through",
      })),
    })),
  }));
  const dix = Array.from({ length: 10 }, (_, i) => ({ nom: `Plug ${i}`, sessions: i === 0 ? 1 : 2 }));
  const session = (champs) => ({ cle: "s", session: "Nuit", retenue: true, raison: null, alsModifieLe: 0,
    dernierExportLe: 0, estimeS: null, ...champs });
  const connu = Date.parse("2025-11-05T09:07:00+01:00") / 1000;
  const cas = [
    { nom: "rien de répondu", file: null, attendu: { resume: "Aucune session en retard.", live: REGLE(0, "session"),
      coche: false, plugins: null, projets: [] } },
    { nom: "3 et 0 retenue", file: { total: 3, retenues: 0, retireesParLive: 2, rendreLive: false, pluginsManquants: [], projets: [] },
      attendu: { resume: "0 session sera rendue sur 3 en retard.", live: REGLE(2, "sessions"), coche: false, plugins: null, projets: [] } },
    { nom: "2 sur 3, live rendues", file: { total: 3, retenues: 2, retireesParLive: 0, rendreLive: true, pluginsManquants: dix.slice(0, 1) },
      attendu: { resume: "2 sessions seront rendues sur 3 en retard.", live: "Les versions live sont rendues comme les autres.",
        coche: true, plugins: "Plugins à installer pour rendre le reste : Plug 0 (1 session). Cochez une session pour la rendre quand même.", projets: [] } },
    { nom: "dix plugins", file: { total: 1, retenues: 1, pluginsManquants: dix },
      attendu: { resume: "1 session sera rendue sur 1 en retard.", live: REGLE(0, "session"), coche: false,
        plugins: `Plugins à installer pour rendre le reste : Plug 0 (1 session), ${dix.slice(1, 8).map((p) => `${p.nom} (2 sessions)`).join(", ")}. Cochez une session pour la rendre quand même.`,
        projets: [] } },
    { nom: "projets", file: { total: 3, retenues: 1, projets: [
      { cle: "p1", titre: "Album", coche: true, sessions: [
        session({ cle: "s1", session: "Nuit", alsModifieLe: connu, dernierExportLe: 0, estimeS: 185 }),
        session({ cle: "s2", session: "Nuit live", retenue: false, raison: "version live" })] },
      { cle: "p2", titre: "Démo", coche: false, sessions: [session({ cle: "s3", session: "Jour", retenue: true, raison: "projet décoché" })] },
    ] }, attendu: { resume: "1 session sera rendue sur 3 en retard.", live: REGLE(0, "session"), coche: false, plugins: null, projets: [
      { tete: "Album2 sessions", coche: true, sessions: [
        { nom: "Nuit", details: ".als 05/11/25 09:07 · export jamais · environ 3 min 05 s", coche: true, desactivee: false, barree: false },
        { nom: "Nuit live", details: ".als jamais · export jamais · durée inconnue · version live", coche: false, desactivee: false, barree: true }] },
      { tete: "Démo1 session", coche: false, sessions: [
        { nom: "Jour", details: ".als jamais · export jamais · durée inconnue", coche: true, desactivee: true, barree: false }] },
    ] } },
  ];
  await avecRendus({}, async (essai) => {
    // Before the queue's answer, and with the program's "nothing".
    assert.equal(await texte(essai, "choix-resume"), "Aucune session en retard.");
    for (const c of cas) {
      await essai.page.evaluate((f) => peindreChoix(f), c.file);
      assert.deepEqual(await lire(essai), c.attendu, c.nom);
    }
  });
});

test("avant la première réponse : la file se lit, rien en file, tout est à jour", async () => {
  await avecRendus({ rendus_etat: "attente" }, async (essai) => {
    assert.equal(await texte(essai, "choix-resume"), "Lecture de la file…");
    assert.equal(await texte(essai, "vide"), "Rien en file.");
    assert.equal(await texte(essai, "retard-vide"), "Tout est à jour.");
    assert.equal(await texte(essai, "stop"), null);
    assert.deepEqual(await message(essai), { texte: "", grave: false });
  }, { attendreDepart: false });
  // A program without the renders commands: its refusal, as it came, in the alarm colour.
  await avecRendus({ rendus_etat: undefined, rendus_en_retard: undefined, rendus_file: undefined }, async (essai) => {
    assert.deepEqual(await message(essai), { texte: "Command rendus_etat not found", grave: true });
    assert.equal(await essai.page.evaluate(() => getComputedStyle(document.getElementById("message")).color),
      await couleur(essai, "--mal"));
    assert.deepEqual(await commandes(essai), ["rendus_etat"]);
    assert.deepEqual(await rapports(essai), []);
  });
});

test("les commandes : Tout rendre, Rendre, les cases, le feu vert et Réessayer", async () => {
  const retard = [{ als: "/home/demo/VELK/A.als", projectId: "p1" }, { als: "/home/demo/VELK/B.als" },
    { als: "/home/demo/VELK/C.als", projectId: null }];
  const ajouts = async (essai) => (await essai.appels()).filter((a) => a.nom === "rendus_ajouter").map((a) => a.args);

  // rendus_ajouter refuses every request: one only goes out, and its refusal shows as it came.
  await avecRendus({ rendus_en_retard: { valeur: retard }, rendus_ajouter: { erreur: MISE_A_L_ECART } }, async (essai) => {
    await essai.page.click("#tout-rendre");
    await calme(essai);
    assert.deepEqual(await ajouts(essai), [{ als: "/home/demo/VELK/A.als", projet: "p1", stems: false }]);
    assert.deepEqual(await message(essai), { texte: MISE_A_L_ECART, grave: true });
    await essai.page.click("#retard > li:nth-child(2) button[data-stems]");
    await calme(essai);
    await essai.page.click("#retard > li:nth-child(3) button[data-rendre]");
    await calme(essai);
    assert.deepEqual((await ajouts(essai)).slice(1), [{ als: "/home/demo/VELK/B.als", projet: null, stems: true },
      { als: "/home/demo/VELK/C.als", projet: null, stems: false }]);
    assert.deepEqual(await message(essai), { texte: MISE_A_L_ECART, grave: true });
    // A refusal is no page error.
    assert.deepEqual(await rapports(essai), []);
  });
  // Accepted: the series in order, each waiting for the one before, then a full refresh.
  await avecRendus({ rendus_en_retard: { valeur: retard }, rendus_ajouter: "attente" }, async (essai) => {
    await essai.page.click("#tout-rendre");
    for (let i = 0; i < 3; i += 1) {
      await attendre(async () => (await essai.enAttente()).length === i + 1, `demande ${i}`);
      assert.equal((await ajouts(essai)).length, i + 1);
      await essai.regler(i, { valeur: null });
    }
    await attendre(async () => (await message(essai)).texte === "3 rendus en file.", "3 rendus");
    await calme(essai);
    assert.deepEqual((await commandes(essai)).slice(-3), ["rendus_etat", "rendus_en_retard", "rendus_file"]);
    await essai.repondre("rendus_ajouter", { valeur: null });
    await essai.repondre("rendus_en_retard", { valeur: retard.slice(0, 1) });
    await essai.page.click("#retard > li:nth-child(3) button[data-rendre]");
    await calme(essai);
    assert.deepEqual(await message(essai), { texte: "En file.", grave: false });
    await essai.page.click("#tout-rendre");
    await calme(essai);
    assert.deepEqual(await message(essai), { texte: "1 rendu en file.", grave: false });
  });

  // The queue's boxes: each message, a refused box goes back.
  const file = { total: 2, retenues: 1, projets: [{ cle: "p\"1", titre: "Album", coche: true, sessions: [
    { cle: "s<1>", session: "Nuit", retenue: true }, { cle: "s2", session: "Jour", retenue: false, raison: "ne pas rendre" }] }] };
  await avecRendus({ rendus_file: { valeur: file }, rendus_choisir: { valeur: null }, rendus_live: { valeur: null } }, async (essai) => {
    const cas = [
      ["input[data-session='s<1>']", { genre: "session", cle: "s<1>", rendre: false }, "Ne sera pas rendue, même si elle change."],
      ["input[data-session='s2']", { genre: "session", cle: "s2", rendre: true }, "À rendre."],
      ["input[data-projet='p\"1']", { genre: "projet", cle: "p\"1", rendre: false }, "Projet décoché : il n'entrera plus dans la file."],
    ];
    for (const [selecteur, args, texteAttendu] of cas) {
      const avant = (await commandes(essai)).length;
      await essai.page.click(`#choix-projets ${selecteur}`);
      await calme(essai);
      const appels = (await essai.appels()).filter((a) => a.nom !== "erreur_panneau");
      assert.deepEqual(appels.slice(avant).map((a) => [a.nom, a.args]), [["rendus_choisir", args], ["rendus_file", {}]]);
      assert.deepEqual(await message(essai), { texte: texteAttendu, grave: false });
    }
    await essai.page.click("#rendre-live");
    await calme(essai);
    assert.deepEqual((await essai.appels()).slice(-2).map((a) => [a.nom, a.args]), [["rendus_live", { oui: true }], ["rendus_file", {}]]);

    await essai.repondre("rendus_choisir", { erreur: "dossier de l'application introuvable" });
    await essai.repondre("rendus_live", { erreur: "dossier de l'application introuvable" });
    for (const selecteur of ["#choix-projets input[data-session='s2']", "#rendre-live"]) {
      const avant = await essai.page.$eval(selecteur, (b) => b.checked);
      await essai.page.click(selecteur);
      await calme(essai);
      assert.equal(await essai.page.$eval(selecteur, (b) => b.checked), avant, selecteur);
      assert.deepEqual(await message(essai), { texte: "dossier de l'application introuvable", grave: true });
    }
  });

  // The switch: its words follow the light the program holds once it has answered.
  await avecRendus({
    rendus_etat: () => ({ feu_vert: window.__feu === true, missions: [{ id: "m1", titre: "Nuit", etat: "erreur" }] }),
    rendus_feu_vert: { valeur: null }, rendus_reessayer: { valeur: null }, rendus_stop: { valeur: null },
  }, async (essai) => {
    const coche = () => essai.page.$eval("#feu-vert", (b) => b.checked);
    const cas = [
      // Switching on changes nothing: the switch goes back to what is held.
      { feu: false, clic: "#feu-vert", commande: ["rendus_feu_vert", { oui: true }],
        texte: "Les rendus automatiques sont mis de côté : le feu vert reste éteint.", coche: false },
      { feu: true, clic: "#feu-vert", commande: ["rendus_feu_vert", { oui: true }],
        texte: "Feu vert allumé : les rendus partiront au calme.", coche: true },
      { feu: false, clic: "#feu-vert", commande: ["rendus_feu_vert", { oui: false }], texte: "Feu vert éteint.", coche: false },
      { feu: false, clic: "#missions button[data-reessayer]", commande: ["rendus_reessayer", { id: "m1" }],
        texte: "Relancé : il partira au prochain moment calme.", coche: false },
      { feu: true, clic: "#missions button[data-reessayer]", commande: ["rendus_reessayer", { id: "m1" }],
        texte: "Relancé : il partira au prochain moment calme, feu vert allumé.", coche: true },
    ];
    for (const c of cas) {
      await essai.page.evaluate((f) => { window.__feu = f; }, c.feu);
      const avant = (await essai.appels()).length;
      await essai.page.click(c.clic);
      await calme(essai);
      const appels = (await essai.appels()).slice(avant).map((a) => [a.nom, a.args]);
      assert.deepEqual(appels.slice(0, 2), [c.commande, ["rendus_etat", {}]], c.texte);
      assert.deepEqual(await message(essai), { texte: c.texte, grave: false });
      assert.equal(await coche(), c.coche, c.texte);
      // A retry then repaints the rest of the page.
      if (c.commande[0] === "rendus_reessayer") {
        assert.deepEqual(appels.slice(2).map((a) => a[0]), ["rendus_en_retard", "rendus_file"]);
      }
    }
    await essai.page.evaluate(() => peindre({ missions: [{ id: "m2", titre: "x", etat: "en_cours" }] }));
    await essai.page.click("#stop");
    await calme(essai);
    assert.deepEqual(await message(essai),
      { texte: "Arrêt demandé : la mission s'arrête proprement, le feu vert est éteint.", grave: false });
  });

  // Refusals: the switch goes back; a refused rendus_etat keeps the other views.
  await avecRendus({
    rendus_etat: { valeur: { feu_vert: false, missions: [{ id: "m1", titre: "Nuit", etat: "arretee" }], journal: ["gardé"] } },
    rendus_en_retard: { valeur: retard }, rendus_file: { valeur: file },
    rendus_feu_vert: { erreur: "Cette action n'est pas offerte à la page du site." }, rendus_reessayer: { erreur: "Ce rendu n'est plus à relancer." },
  }, async (essai) => {
    await essai.page.click("#feu-vert");
    await calme(essai);
    assert.equal(await essai.page.$eval("#feu-vert", (b) => b.checked), false);
    assert.deepEqual(await message(essai), { texte: "Cette action n'est pas offerte à la page du site.", grave: true });
    await essai.page.click("#missions button[data-reessayer]");
    await calme(essai);
    assert.deepEqual(await message(essai), { texte: "Ce rendu n'est plus à relancer.", grave: true });

    const vue = () => essai.page.evaluate(() => ["missions", "retard", "choix-projets", "journal"]
      .map((id) => document.getElementById(id).innerHTML));
    const avant = await vue();
    await essai.repondre("rendus_etat", { erreur: "Command rendus_etat not found" });
    await essai.repondre("rendus_feu_vert", { valeur: null });
    await essai.emettre("rendus-journal", "x");
    await calme(essai);
    assert.deepEqual(await message(essai), { texte: "Command rendus_etat not found", grave: true });
    await essai.page.click("#feu-vert");
    await calme(essai);
    assert.deepEqual(await message(essai), { texte: "Command rendus_etat not found", grave: true });
    assert.deepEqual(await vue(), avant);
    // A refused late list ends the refresh before the queue.
    await essai.repondre("rendus_etat", { valeur: { missions: [] } });
    await essai.repondre("rendus_en_retard", { erreur: "Pas de réseau." });
    const n = (await commandes(essai)).length;
    await essai.emettre("rendus-journal", "y");
    await calme(essai);
    assert.deepEqual((await commandes(essai)).slice(n), ["rendus_etat", "rendus_en_retard"]);
    assert.deepEqual(await message(essai), { texte: "Pas de réseau.", grave: true });
    assert.equal((await vue())[1], avant[1]);
  });
});

test("les textes du programme restent du texte, et les erreurs de la page vont au journal", async () => {
  const piege = "<img src=x onerror=window.__piege=1> & \"guillemet\" <b>gras</b>";
  await avecRendus({
    rendus_etat: { valeur: { feu_vert: false, journal: [piege], missions: [
      { id: piege, titre: piege, etat: "erreur", message: piege, stems: true }] } },
    // A path is cut at its separators: the name holds none.
    rendus_en_retard: { valeur: [{ als: `/home/demo/${piege.replaceAll("/", "")}.als`, projectId: piege }] },
    rendus_file: { valeur: { total: 1, retenues: 0, pluginsManquants: [{ nom: piege, sessions: 1 }], projets: [
      { cle: piege, titre: piege, coche: true, sessions: [{ cle: piege, session: piege, retenue: false, raison: piege }] }] } },
    rendus_reessayer: { valeur: null },
  }, async (essai) => {
    await attendre(() => essai.page.evaluate(() => document.querySelectorAll("#choix-projets li").length === 1), "file peinte");
    assert.equal(await essai.page.evaluate(() => document.querySelectorAll("main img").length), 1);
    assert.equal(await essai.page.evaluate(() => document.querySelectorAll("main b").length), 0);
    assert.equal(await essai.page.evaluate(() => window.__piege), undefined);
    const textes = await essai.page.evaluate(() => ({
      titre: document.querySelector("#missions .titre").textContent,
      bouton: document.querySelector("#missions button").getAttribute("aria-label"),
      retard: document.querySelector("#retard .titre").textContent,
      projet: document.querySelector("#choix-projets .projet > label .titre").textContent,
      session: document.querySelector("#choix-projets li .titre").textContent,
      details: document.querySelector("#choix-projets li .details").textContent,
      cles: [document.querySelector("[data-projet]").dataset.projet, document.querySelector("[data-session]").dataset.session],
      plugins: document.getElementById("choix-plugins").textContent,
      journal: document.getElementById("journal").textContent,
    }));
    assert.deepEqual(textes, {
      titre: `${piege} (stems)${piege}`, bouton: `Réessayer ${piege} avec stems`, retard: piege.replaceAll("/", ""), projet: piege, session: piege,
      details: `.als jamais · export jamais · durée inconnue · ${piege}`, cles: [piege, piege],
      plugins: `Plugins à installer pour rendre le reste : ${piege} (1 session). Cochez une session pour la rendre quand même.`,
      journal: piege,
    });
    // The identifier goes back to the program as it came.
    await essai.page.click("#missions button[data-reessayer]");
    await calme(essai);
    assert.deepEqual((await essai.appels()).find((a) => a.nom === "rendus_reessayer").args, { id: piege });
    // And the project's key with it.
    await essai.repondre("rendus_choisir", { valeur: null });
    await essai.page.click("#choix-projets input[data-projet]");
    await calme(essai);
    assert.deepEqual((await essai.appels()).find((a) => a.nom === "rendus_choisir").args, { genre: "projet", cle: piege, rendre: false });

    // An uncaught error and an unhandled rejection reach erreur_panneau; its own failure is ignored.
    await essai.page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "throw new Error('boum');";
      document.body.append(script);
      window.dispatchEvent(new ErrorEvent("error", { message: "casse", filename: "https://pages.test/rendus.html", lineno: 7 }));
      Promise.reject(new Error("refus perdu"));
      Promise.reject("texte seul");
    });
    await attendre(async () => (await rapports(essai)).length === 4, "quatre rapports");
    const [erreur, casse, ...rejets] = await rapports(essai);
    assert.match(erreur, /^Uncaught Error: boum \(.*:1\)$/);
    assert.equal(casse, "casse (https://pages.test/rendus.html:7)");
    assert.ok(rejets.some((r) => r.startsWith("Error: refus perdu\n")), rejets.join(" | "));
    assert.ok(rejets.includes("texte seul"), rejets.join(" | "));
    await essai.repondre("erreur_panneau", { erreur: "refusé" });
    await essai.page.evaluate(() => { Promise.reject("encore"); });
    await attendre(async () => (await rapports(essai)).length === 5, "cinquième rapport");
    await calme(essai);
    assert.equal((await rapports(essai)).length, 5);
  });
});

test("la page telle qu'elle se montre, à l'échelle 2", async () => {
  await avecRendus({
    rendus_etat: { valeur: { feu_vert: false, missions: [mission({ titre: "Nuit blanche", etat: "erreur", estime_s: 185,
      message: "Un plugin manque." }), mission({ titre: "Aube", etat: "fini", stems: true })],
    journal: ["16/12 09:00:00 choix : session « Nuit » à rendre", "16/12 09:01:00 rendu m1 relancé à la main"] } },
    rendus_en_retard: { valeur: [{ als: "/home/demo/VELK/Album/Nuit blanche.als", projectId: "p1" }] },
    rendus_file: { valeur: { total: 2, retenues: 1, retireesParLive: 1, rendreLive: false,
      pluginsManquants: [{ nom: "Serum", sessions: 1 }], projets: [{ cle: "p1", titre: "Album", coche: true, sessions: [
        { cle: "s1", session: "Nuit blanche", retenue: true, alsModifieLe: 1765875600, dernierExportLe: 0, estimeS: 185 },
        { cle: "s2", session: "Nuit blanche live", retenue: false, raison: "version live" }] }] } },
  }, async (essai) => {
    await attendre(() => essai.page.evaluate(() => document.querySelectorAll("#choix-projets li").length === 2), "file peinte");
    await essai.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    assert.equal(await essai.page.evaluate(() => document.getElementById("embleme").currentSrc.split("/").pop()), "embleme-48.png");
    assert.equal(await essai.page.title(), "Rendus");
    assert.deepEqual(essai.requetes.map((r) => r.cle).filter((c) => !c.startsWith("/polices/")).sort(),
      ["/jetons.css", "/marque/embleme-48.png", "/rendus.html"]);
    await essai.capture("rendus");
  }, { echelle: 2, taille: { width: 560, height: 680 } });
});
