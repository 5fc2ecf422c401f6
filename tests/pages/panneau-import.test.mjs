// The panel's folder import: the plan as painted (summary, batch rows, exclusions, send button),
// the corrections sent batch by batch, reading a folder, the send's confirmation and the watch
// proposals that follow it.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { lancer } from "./soutien.mjs";
import { avecPanneau, calme, commandes, visible } from "./panneau-commun.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const PROJETS = [{ id: "p1", titre: "Album", dossier: "album" }, { id: "p2", titre: "EP Brume", dossier: null }];
const RACINE = "/home/ana/Musique/Sessions";
const fichier = (sort, taille = 1048576) => ({ chemin: `${RACINE}/x.wav`, nom: "x.wav", sous_dossier: "", modifie: 0, sort, taille });

function lot(id, champs = {}) {
  return {
    id, dossier: `${RACINE}/${id}`, titre: id, artiste: null, projet: null, projet_titre: null,
    a_creer: false, retenu: false, fichiers: [], ...champs,
  };
}

function plan(lots, champs = {}) {
  return {
    racine: RACINE, lots, exclusions: [], deja_envoyes: 0, doublons: 0, sessions: 0, sans_projet: 0,
    total_fichiers: 99, total_octets: 99, ...champs,
  };
}

// A: matched to Album, retained. B: to be created, retained. C: nothing matches. D: a project
// the loaded list does not hold.
const QUATRE = plan([
  lot("A", { projet: "p1", projet_titre: "Album", retenu: true, artiste: "Ana",
    fichiers: [fichier("neuf"), fichier("neuf"), fichier("doublon"), fichier("dejaenvoye")] }),
  lot("B", { a_creer: true, retenu: true, fichiers: [fichier("session")] }),
  lot("C"),
  lot("D", { projet: "p9", projet_titre: "Ailleurs", fichiers: [fichier("neuf", 10)] }),
]);

const vue = (essai) => essai.page.evaluate(() => {
  const lots = [...document.querySelectorAll("#import-lots > .veille")].map((r) => {
    const boite = r.querySelector("input[type=checkbox]");
    const nom = r.querySelector(".nom");
    const puce = nom.querySelector(".etat");
    const liste = r.querySelector("select.cible");
    return {
      lot: boite.dataset.lot,
      boite: `${boite.checked ? "x" : "-"}${boite.disabled ? " inactive" : ""}`,
      nom: [...nom.childNodes].filter((n) => !(n.classList && n.classList.contains("sous"))).map((n) => n.textContent).join(""),
      puce: puce ? puce.className : null,
      sous: nom.querySelector(".sous").textContent,
      cible: `${liste.dataset.cible}:${liste.selectedOptions[0].textContent}`,
    };
  });
  return {
    resume: document.getElementById("import-resume").innerText,
    gras: [...document.querySelectorAll("#import-resume b")].map((b) => b.textContent),
    lots,
    exclusions: document.getElementById("import-exclusions").textContent,
    valider: !document.getElementById("import-valider").hidden,
  };
});

const message = (essai) => essai.page.evaluate(() => {
  const m = document.getElementById("message");
  return m.hidden ? null : `${m.className.replace("bandeau", "").trim() || "info"}|${m.firstChild?.textContent ?? ""}` +
    (m.querySelector("button") ? " [Réessayer]" : "");
});
const appelsDe = async (essai, nom) => (await essai.appels()).filter((a) => a.nom === nom).map((a) => a.args);
const peindrePlan = (essai, p) => essai.page.evaluate((x) => peindrePlan(x), p);
const lectureSeule = async (essai, cochee) => {
  if ((await essai.page.isChecked("#import-lecture-seule")) !== cochee) await essai.page.click("#import-lecture-seule");
};

test("sans plan au départ : le bouton et l'interrupteur coché, rien d'autre", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    assert.deepEqual(await vue(essai), { resume: "", gras: [], lots: [], exclusions: "", valider: false });
    assert.equal(await visible(essai, "import-choisir"), true);
    assert.equal(await essai.page.isChecked("#import-lecture-seule"), true);
    assert.equal(await essai.page.textContent("#section-import label"), " voir sans rien envoyer");
    assert.equal(await visible(essai, "section-surveiller"), false);
  });
});

test("le plan du programme peint au départ : résumé, lignes, cibles, et l'envoi seulement hors lecture seule", async () => {
  await avecPanneau(navigateur, { reponses: { import_plan: { valeur: QUATRE }, liste_projets: { valeur: PROJETS } } }, async (essai) => {
    await calme(essai);
    const v = await vue(essai);
    assert.equal(v.resume, `4 dossiers lus dans ${RACINE}\n2 fichiers à envoyer (2,0 Mo)`);
    assert.deepEqual(v.gras, ["4", "2"]);
    assert.deepEqual(v.lots, [
      { lot: "A", boite: "x", nom: "A → Album", puce: null, sous: "2 fichiers · 2,0 Mo · artiste : Ana", cible: "A:Album" },
      { lot: "B", boite: "x", nom: "B projet à créer", puce: "etat neuf", sous: "0 fichier", cible: "B:+ créer ce projet" },
      { lot: "C", boite: "- inactive", nom: "C aucun projet ne correspond", puce: "etat vieux", sous: "0 fichier", cible: "C:Choisir" },
      { lot: "D", boite: "-", nom: "D → Ailleurs", puce: null, sous: "1 fichier · 10 o", cible: "D:Choisir" },
    ]);
    // A list holds its own target until the user comes to it, then every project, its choice kept.
    const options = (id) => essai.page.$$eval(`#import-lots select[data-cible=${id}] option`, (o) => o.map((e) => [e.value, e.textContent]));
    assert.deepEqual(await options("A"), [["", "Choisir"], ["+", "+ créer ce projet"], ["p1", "Album"]]);
    assert.deepEqual(await options("D"), [["", "Choisir"], ["+", "+ créer ce projet"]]);
    for (const id of ["A", "D"]) await essai.page.focus(`#import-lots select[data-cible=${id}]`);
    const tous = [["", "Choisir"], ["+", "+ créer ce projet"], ["p1", "Album"], ["p2", "EP Brume"]];
    assert.deepEqual([await options("A"), await options("D")], [tous, tous]);
    assert.deepEqual((await vue(essai)).lots.map((l) => l.cible), ["A:Album", "B:+ créer ce projet", "C:Choisir", "D:Choisir"]);
    assert.deepEqual((await commandes(essai)).filter((n) => n === "import_ajuster"), []);
    assert.equal(v.valider, false);
    await lectureSeule(essai, false);
    assert.equal((await vue(essai)).valider, true);
    await lectureSeule(essai, true);
    assert.equal((await vue(essai)).valider, false);
    // The switch sends nothing.
    assert.deepEqual((await commandes(essai)).filter((n) => n.startsWith("import_")), ["import_plan"]);
  });
});

test("le résumé ne dit que les comptes non nuls, au singulier jusqu'à un ; les exclusions six au plus", async () => {
  const six = ["a", "b", "c", "d", "e", "f"];
  // [plan, summary, exclusions, send button with the switch off]
  const cas = [
    [plan([lot("A", { projet: "p1", projet_titre: "Album", retenu: true, fichiers: [fichier("dejaenvoye")] })]),
      `1 dossier lu dans ${RACINE}\n0 fichier à envoyer (0 o)`, "", true],
    [plan([lot("A", { projet: "p1", projet_titre: "Album", retenu: true, fichiers: [fichier("neuf", 2048)] }), lot("B")],
      { deja_envoyes: 3, doublons: 1, sessions: 2, sans_projet: 1, exclusions: six }),
    `2 dossiers lus dans ${RACINE}\n1 fichier à envoyer (2 ko) · 3 déjà envoyés · 1 doublon · 2 sessions non importées · 1 sans projet`,
    "Écarté : a · b · c · d · e · f", true],
    [plan([lot("A", { projet: "p1", projet_titre: "Album", fichiers: [fichier("neuf")] }), lot("B", { a_creer: true })],
      { deja_envoyes: 1, doublons: 2, sessions: 1, exclusions: [...six, "g"] }),
    `2 dossiers lus dans ${RACINE}\n0 fichier à envoyer (0 o) · 1 déjà envoyé · 2 doublons · 1 session non importée`,
    "Écarté : a · b · c · d · e · f …", false],
    [plan([]), `0 dossier lu dans ${RACINE}\n0 fichier à envoyer (0 o)`, "", false],
  ];
  await avecPanneau(navigateur, {}, async (essai) => {
    for (const cochee of [true, false]) {
      await lectureSeule(essai, cochee);
      for (const [p, resume, exclusions, envoi] of cas) {
        await peindrePlan(essai, p);
        const v = await vue(essai);
        assert.deepEqual([v.resume, v.exclusions, v.valider], [resume, exclusions, envoi && !cochee], resume);
      }
    }
    // The counts of the summary each keep to one line.
    assert.deepEqual(await essai.page.$$eval("#import-resume .une-ligne", (s) => s.map((e) => getComputedStyle(e).whiteSpace)), []);
    await peindrePlan(essai, cas[1][0]);
    assert.deepEqual(await essai.page.$$eval("#import-resume .une-ligne", (s) => s.map((e) => getComputedStyle(e).whiteSpace)),
      ["nowrap", "nowrap", "nowrap", "nowrap"]);
    await peindrePlan(essai, null);
    assert.deepEqual(await vue(essai), { resume: "", gras: [], lots: [], exclusions: "", valider: false });
  });
});

test("les corrections partent même en lecture seule, avec les clés que le programme lit ; un refus", async () => {
  await avecPanneau(navigateur, { reponses: { import_plan: { valeur: QUATRE }, liste_projets: { valeur: PROJETS },
    import_ajuster: { valeur: null } } }, async (essai) => {
    await calme(essai);
    assert.equal(await essai.page.isChecked("#import-lecture-seule"), true);
    await essai.page.click("#import-lots input[data-lot=A]");
    await essai.page.click("#import-lots input[data-lot=D]");
    for (const id of ["A", "C", "D"]) await essai.page.focus(`#import-lots select[data-cible=${id}]`);
    await essai.page.selectOption("#import-lots select[data-cible=A]", "");
    await essai.page.selectOption("#import-lots select[data-cible=C]", "+");
    await essai.page.selectOption("#import-lots select[data-cible=D]", "p2");
    await calme(essai);
    const envoyes = await appelsDe(essai, "import_ajuster");
    assert.deepEqual(envoyes, [
      { lot: "A", retenu: false },
      { lot: "D", retenu: true },
      { lot: "A", projet: "", projetTitre: null, creer: false },
      { lot: "C", projet: "", projetTitre: null, creer: true },
      { lot: "D", projet: "p2", projetTitre: "EP Brume", creer: false },
    ]);
    assert.deepEqual(envoyes.map(Object.keys), [["lot", "retenu"], ["lot", "retenu"],
      ...Array(3).fill(["lot", "projet", "projetTitre", "creer"])]);
    // Nothing repaints before the program's plan; then its plan wins: A lost its target.
    assert.equal((await vue(essai)).lots[0].boite, "-");
    await essai.emettre("plan-import", plan([lot("A"), QUATRE.lots[1]]));
    const v = await vue(essai);
    assert.deepEqual(v.lots[0], { lot: "A", boite: "- inactive", nom: "A aucun projet ne correspond", puce: "etat vieux", sous: "0 fichier", cible: "A:Choisir" });
    assert.equal(v.resume, `2 dossiers lus dans ${RACINE}\n0 fichier à envoyer (0 o)`);
    assert.equal(await message(essai), null);

    // Refused: the box is put back, the list left as chosen, the command's words without a retry.
    await essai.repondre("import_ajuster", { erreur: "Ce dossier n'est plus dans le plan." });
    await essai.page.click("#import-lots input[data-lot=B]");
    await calme(essai);
    assert.equal((await vue(essai)).lots[1].boite, "x");
    assert.equal(await message(essai), "grave|Ce dossier n'est plus dans le plan.");
    await essai.page.focus("#import-lots select[data-cible=B]");
    await essai.page.selectOption("#import-lots select[data-cible=B]", "p1");
    await calme(essai);
    assert.equal((await vue(essai)).lots[1].cible, "B:Album");
    assert.equal(await message(essai), "grave|Ce dossier n'est plus dans le plan.");
  });
});

test("un plan repeint garde ce qu'il ne change pas ; une ligne que l'utilisateur a changée reprend l'état du programme", async () => {
  await avecPanneau(navigateur, { reponses: { import_plan: { valeur: QUATRE }, liste_projets: { valeur: PROJETS },
    import_ajuster: "attente" } }, async (essai) => {
    await calme(essai);
    // Each row element carries a mark of its own, which a row written again loses.
    const marquer = () => essai.page.evaluate(() => {
      for (const r of document.querySelectorAll("#import-lots > .veille *")) r.marqueEssai = true;
    });
    const gardees = () => essai.page.evaluate(() => [...document.querySelectorAll("#import-lots > .veille")]
      .map((r) => [...r.querySelectorAll("*")].every((e) => e.marqueEssai === true)));
    await marquer();
    await essai.page.click("#import-lots input[data-lot=A]");
    await essai.page.focus("#import-lots select[data-cible=C]");
    await essai.page.selectOption("#import-lots select[data-cible=C]", "+");
    // The program's plan has not moved: the two rows show it again, the others stay as they are.
    await essai.emettre("plan-import", QUATRE);
    assert.deepEqual((await vue(essai)).lots.map((l) => `${l.boite} ${l.cible}`),
      ["x A:Album", "x B:+ créer ce projet", "- inactive C:Choisir", "- D:Choisir"]);
    assert.deepEqual(await gardees(), [false, true, false, true]);
    await marquer();
    await essai.emettre("plan-import", plan([QUATRE.lots[0], QUATRE.lots[1], QUATRE.lots[2], { ...QUATRE.lots[3], retenu: true }]));
    assert.deepEqual((await vue(essai)).lots.map((l) => l.boite), ["x", "x", "- inactive", "x"]);
    assert.deepEqual(await gardees(), [true, true, true, false]);
  });
});

test("lire un dossier : sélecteur annulé, lecture occupée puis plan prêt, refus avec une reprise du même chemin", async () => {
  await avecPanneau(navigateur, { reponses: { import_plan: { valeur: QUATRE }, import_choisir: { valeur: null } } }, async (essai) => {
    const avant = await vue(essai);
    await essai.page.click("#import-choisir");
    await calme(essai);
    assert.deepEqual(await appelsDe(essai, "import_choisir"), [{}]);
    assert.deepEqual(await appelsDe(essai, "import_lire"), []);
    assert.deepEqual(await vue(essai), avant);
    assert.equal(await message(essai), null);

    await essai.repondre("import_choisir", { valeur: "/home/ana/EP Brume" });
    await essai.repondre("import_lire", "attente");
    await essai.page.click("#import-choisir");
    await calme(essai);
    assert.deepEqual(await appelsDe(essai, "import_lire"), [{ racine: "/home/ana/EP Brume" }]);
    assert.deepEqual(await essai.page.$eval("#import-choisir", (b) => [b.textContent, b.disabled]), ["Lecture…", true]);
    assert.equal(await message(essai), "info|Lecture de l'arborescence, rien n'est écrit.");
    const attente = (await essai.enAttente()).at(-1);
    await essai.regler(attente.i, { valeur: plan([lot("EP", { projet: "p2", projet_titre: "EP Brume", retenu: true })], { racine: "/home/ana/EP Brume" }) });
    await calme(essai);
    assert.deepEqual((await vue(essai)).lots.map((l) => l.nom), ["EP → EP Brume"]);
    assert.equal(await message(essai), "ok|Plan prêt. Relis-le avant de valider.");
    assert.deepEqual(await essai.page.$eval("#import-choisir", (b) => [b.textContent, b.disabled]), ["Choisir un dossier…", false]);

    await essai.repondre("import_choisir", { valeur: "/home/ana/Ailleurs" });
    await essai.repondre("import_lire", { erreur: "Connecte-toi dans la fenêtre VELK pour importer." });
    await essai.page.click("#import-choisir");
    await calme(essai);
    assert.equal(await message(essai), "grave|Connecte-toi dans la fenêtre VELK pour importer. [Réessayer]");
    assert.deepEqual((await vue(essai)).lots.map((l) => l.nom), ["EP → EP Brume"]);
    assert.deepEqual(await essai.page.$eval("#import-choisir", (b) => [b.textContent, b.disabled]), ["Choisir un dossier…", false]);
    await essai.page.click("#message button");
    await calme(essai);
    assert.deepEqual((await appelsDe(essai, "import_lire")).slice(1), [{ racine: "/home/ana/Ailleurs" }, { racine: "/home/ana/Ailleurs" }]);
    assert.equal((await appelsDe(essai, "import_choisir")).length, 3);
    // A failed picker shows nothing; it is only reported.
    await essai.page.evaluate(() => dire(""));
    await essai.repondre("import_choisir", { erreur: "pas de fenêtre" });
    await essai.page.click("#import-choisir");
    await calme(essai);
    assert.equal(await message(essai), null);
    assert.ok((await essai.appels()).some((a) => a.nom === "erreur_panneau" && a.args.texte === "import_choisir : pas de fenêtre"));
  });
});

test("l'envoi : la confirmation selon les comptes, puis les propositions des dossiers retenus qui ont un projet", async () => {
  // [reply, confirmation]
  const cas = [
    [{ mis: 0, deja: 0, crees: 0 }, "Rien à envoyer."],
    [{ mis: 1, deja: 1, crees: 1 }, "1 projet créé · 1 fichier mis en file. L'envoi commence. · 1 déjà chez VELK, non renvoyé."],
    [{ mis: 5, deja: 3, crees: 2 }, "2 projets créés · 5 fichiers mis en file. L'envoi commence. · 3 déjà chez VELK, non renvoyés."],
    [{ mis: 0, deja: 12, crees: 0 }, "Rien à envoyer. · 12 déjà chez VELK, non renvoyés."],
  ];
  await avecPanneau(navigateur, { reponses: { import_plan: { valeur: QUATRE } } }, async (essai) => {
    await lectureSeule(essai, false);
    for (const [reponse, confirmation] of cas) {
      await essai.repondre("import_valider", { valeur: reponse });
      await essai.page.click("#import-valider");
      await calme(essai);
      assert.equal(await message(essai), `ok|${confirmation}`);
    }
    assert.deepEqual(await essai.page.$eval("#import-valider", (b) => [b.textContent, b.disabled, b.hidden]),
      ["Envoyer ce qui est retenu", false, false]);
    // Only A is retained with a project: B is still to be created, D is not retained.
    assert.equal(await visible(essai, "section-surveiller"), true);
    assert.deepEqual(await essai.page.$$eval("#surveillables > .veille", (r) => r.map((e) =>
      [e.querySelector("input").dataset.surveiller, e.querySelector("input").checked, e.querySelector(".nom").innerText])),
    [["A", false, "A\nvers Album"]]);

    // Busy while the program works, then the refusal with a retry that sends again.
    await essai.repondre("import_valider", "attente");
    await essai.page.click("#import-valider");
    await calme(essai);
    assert.deepEqual(await essai.page.$eval("#import-valider", (b) => [b.textContent, b.disabled]), ["Envoi…", true]);
    await essai.regler((await essai.enAttente()).at(-1).i, { erreur: "Aucun dossier retenu à envoyer." });
    await calme(essai);
    assert.equal(await message(essai), "grave|Aucun dossier retenu à envoyer. [Réessayer]");
    assert.deepEqual(await essai.page.$eval("#import-valider", (b) => [b.textContent, b.disabled]), ["Envoyer ce qui est retenu", false]);
    await essai.repondre("import_valider", { valeur: { mis: 0, deja: 0, crees: 0 } });
    await essai.page.click("#message button");
    await calme(essai);
    assert.equal((await appelsDe(essai, "import_valider")).length, cas.length + 2);
    assert.equal(await message(essai), "ok|Rien à envoyer.");

    // A send in which no retained batch has a project: no proposals.
    await essai.emettre("plan-import", plan([lot("B", { a_creer: true, retenu: true }), lot("D", { projet: "p9", projet_titre: "Ailleurs" })]));
    await essai.page.click("#import-valider");
    await calme(essai);
    assert.equal(await visible(essai, "section-surveiller"), false);
    assert.equal(await essai.page.$$eval("#surveillables > *", (r) => r.length), 0);
  });
});

test("une proposition cochée : veillée, refusée et rendue, ou partie du plan et décochée", async () => {
  const DEUX = plan([
    lot("A", { projet: "p1", projet_titre: "Album", retenu: true }),
    lot("E", { projet: "p2", projet_titre: "EP Brume", retenu: true, dossier: "/home/ana/EP Brume" }),
  ]);
  await avecPanneau(navigateur, { reponses: { import_plan: { valeur: DEUX },
    import_valider: { valeur: { mis: 2, deja: 0, crees: 0 } }, surveiller_import: { valeur: null } } }, async (essai) => {
    await lectureSeule(essai, false);
    await essai.page.click("#import-valider");
    await calme(essai);
    const boite = (id) => `#surveillables input[data-surveiller=${id}]`;
    const etat = (id) => essai.page.$eval(boite(id), (b) => `${b.checked ? "x" : "-"}${b.disabled ? " inactive" : ""}`);

    await essai.page.click(boite("E"));
    await calme(essai);
    assert.deepEqual(await appelsDe(essai, "surveiller_import"), [{ dossier: "/home/ana/EP Brume", projet: "p2", titre: "EP Brume" }]);
    assert.equal(await etat("E"), "x inactive");
    assert.equal(await message(essai), "ok|« E » est veillé. Ce qui s'y ajoute sera proposé ici.");

    await essai.repondre("surveiller_import", { erreur: "Ce dossier est déjà veillé." });
    await essai.page.click(boite("A"));
    await calme(essai);
    assert.equal(await etat("A"), "-");
    assert.equal(await message(essai), "grave|Ce dossier est déjà veillé.");

    // A new plan replaced the batches: the box claims nothing and nothing is sent.
    await essai.emettre("plan-import", plan([lot("A2", { projet: "p1", projet_titre: "Album", retenu: true })]));
    await essai.page.click(boite("A"));
    await calme(essai);
    assert.equal(await etat("A"), "-");
    assert.equal(await message(essai), "info|Ce dossier n'est plus dans le plan.");
    assert.equal((await appelsDe(essai, "surveiller_import")).length, 2);
  });
});

test("un grand plan se pose par tranches, et un plan plus récent écarte les tranches du précédent", async () => {
  const grand = plan(Array.from({ length: 400 }, (_, i) => lot(`L${i}`, { projet: "p2", projet_titre: "EP Brume", retenu: true })));
  await avecPanneau(navigateur, { reponses: { liste_projets: { valeur: PROJETS } } }, async (essai) => {
    await calme(essai);
    const compte = () => essai.page.$$eval("#import-lots > .veille", (r) => r.length);
    // The first slice at once, the others in tasks of their own.
    assert.equal(await essai.page.evaluate((g) => {
      peindrePlan(g);
      return document.querySelectorAll("#import-lots > .veille").length;
    }, grand), 150);
    for (let i = 0; i < 5; i++) await calme(essai);
    assert.equal(await compte(), 400);
    assert.deepEqual((await vue(essai)).lots.at(-1), { lot: "L399", boite: "x", nom: "L399 → EP Brume", puce: null, sous: "0 fichier", cible: "L399:EP Brume" });
    await essai.page.evaluate(([g, p]) => { peindrePlan(g); peindrePlan(p); }, [grand, QUATRE]);
    for (let i = 0; i < 5; i++) await calme(essai);
    assert.deepEqual((await vue(essai)).lots.map((l) => l.lot), ["A", "B", "C", "D"]);
  });
});
