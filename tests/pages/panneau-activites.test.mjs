// The panel's section "Tes activités": the chips and the folder line, the search, the project
// tree with its summaries, controls, gestures and toggles, and the progress of a transfer.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { lancer } from "./soutien.mjs";
import { avecPanneau, calme, commandes, texte, visible } from "./panneau-commun.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const activite = (org, nom, genre_lisible, dossier = null) =>
  ({ org, nom, genre: "x", genre_lisible, role: "owner", dossier });
const TROIS = [
  activite("o1", "Ana", "artiste"),
  activite("o2", "Les Nuits Courtes", "groupe"),
  activite("o3", "Studio Nord", "studio", "/home/ana/Musique/Studio"),
];

const fichier = (nom, etat, etat_lisible, champs = {}) => ({
  nom, sous_dossier: null, chemin: `/home/ana/Musique/Studio/Été/${nom}`, etat, etat_lisible,
  fichier: null, taille: 10, ...champs,
});
const projet = (id, champs = {}) => ({
  id, slug: id, titre: `Projet ${id}`, artiste: null, chemin: `/home/ana/Musique/Studio/${id}`,
  present: true, garde: false, pistes_site: 0, comptes: {}, fichiers: [], ...champs,
});
const arbreDe = (...projets) => ({ projets, borne: false });
const UN = arbreDe(projet("p1", { comptes: { suivi: 1, modifie: 1 },
  fichiers: [fichier("a.wav", "suivi", "suivi"), fichier("b.wav", "modifie", "modifié localement")] }));

const puces = (essai) => essai.page.evaluate(() =>
  [...document.querySelectorAll("#activites button")].map((b) =>
    `${b.dataset.activite}|${b.textContent}${b.classList.contains("actif") ? "|actif" : ""}`));

const ligneDossier = (essai) => essai.page.evaluate(() => {
  const l = document.getElementById("activite-dossier");
  const chemin = l.querySelector("span[title]");
  return {
    texte: l.firstChild?.nodeType === Node.TEXT_NODE ? l.firstChild.textContent : chemin?.textContent ?? "",
    bulle: chemin?.title ?? null,
    boutons: [...l.querySelectorAll("button")].map((b) => b.textContent),
    filtre: !document.getElementById("activite-filtre").hidden,
  };
});

// The tree as shown: the count line, a sentence, or each block.
const vueArbre = (essai) => essai.page.evaluate(() => {
  const arbre = document.getElementById("arbre");
  const phrase = arbre.querySelector(":scope > p");
  return {
    ou: document.getElementById("activite-ou").textContent,
    occupe: arbre.getAttribute("aria-busy"),
    phrase: phrase ? phrase.textContent : null,
    reessayer: !!arbre.querySelector("[data-reessayer-arbre]"),
    projets: [...arbre.querySelectorAll("details.projet")].map((d) => {
      const nom = d.querySelector(":scope > summary > .nom");
      return {
        cle: d.dataset.projet,
        ouvert: d.open,
        titre: [...nom.childNodes].filter((n) => !(n instanceof Element && n.matches("div.sous")))
          .map((n) => n.textContent).join(""),
        resume: nom.querySelector(":scope > div.sous").textContent,
        boutons: [...d.querySelectorAll(".controles button")].map((b) => b.textContent),
        bascules: [...d.querySelectorAll(".controles label")].map((l) =>
          `${l.textContent.trim()}=${l.querySelector("input").checked}`),
        fichiers: [...d.querySelectorAll(":scope > .fichier")].map((f) => [
          f.querySelector(".nom").textContent, f.querySelector(".etat").className,
          f.querySelector(".etat").textContent, f.title, f.dataset.page ?? null]),
      };
    }),
  };
});

const appelsDe = async (essai, nom) => (await essai.appels()).filter((a) => a.nom === nom).map((a) => a.args);
const message = (essai) => essai.page.evaluate(() => {
  const m = document.getElementById("message");
  return m.hidden ? null : `${m.className.replace("bandeau", "").trim() || "info"}|${m.textContent}`;
});
const cliquer = async (essai, selecteur) => {
  await essai.page.click(selecteur);
  await calme(essai);
};
const bouton = (cle, texteBouton) => `#arbre details[data-projet="${cle}"] .controles button:text-is("${texteBouton}")`;

test("chezMoi raccourcit le dossier personnel de macOS et de Linux, rien d'autre", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    const cas = [
      ["/Users/ana/Musique/Studio", "~/Musique/Studio"],
      ["/home/ana/Musique", "~/Musique"],
      ["/home/ana", "~"],
      ["/homes/ana/Musique", "/homes/ana/Musique"],
      ["/srv/home/ana", "/srv/home/ana"],
      ["C:\\Users\\ana\\Musique", "C:\\Users\\ana\\Musique"],
      [null, ""],
    ];
    const vus = await essai.page.evaluate((c) => c.map(([e]) => chezMoi(e)), cas);
    assert.deepEqual(vus, cas.map(([, a]) => a));
  });
});

test("les activités : la suivie d'abord, le choix gardé au rechargement puis perdu, la ligne du dossier", async () => {
  await avecPanneau(navigateur, { reponses: { activites: { valeur: TROIS }, activite_arbre: { valeur: UN } } }, async (essai) => {
    await calme(essai);
    assert.deepEqual(await puces(essai), ["o1|Ana · artiste", "o2|Les Nuits Courtes · groupe",
      "o3|Studio Nord · studio · suivie|actif"]);
    assert.deepEqual(await ligneDossier(essai), { texte: "~/Musique/Studio", bulle: "/home/ana/Musique/Studio",
      boutons: ["Ouvrir dans le gestionnaire de fichiers", "Changer de dossier…", "Ne plus suivre"], filtre: true });
    assert.deepEqual(await appelsDe(essai, "activite_arbre"), [{ org: "o3", recherche: null }]);
    // The import settings are read before every reading of the tree.
    assert.deepEqual((await commandes(essai)).slice(-3), ["activites", "reglages_import", "activite_arbre"]);

    // A chip chosen: its tree with the skeleton, the search emptied.
    await essai.page.fill("#activite-filtre", "nuit");
    await essai.repondre("activite_arbre", "attente");
    await cliquer(essai, '#activites button[data-activite="o1"]');
    assert.equal(await essai.page.inputValue("#activite-filtre"), "");
    assert.equal((await vueArbre(essai)).occupe, "true");
    assert.equal(await essai.page.evaluate(() => document.querySelectorAll("#arbre .ligne-squelette").length), 3);
    const attente = (await essai.enAttente()).at(-1);
    assert.deepEqual(attente.args, { org: "o1", recherche: null });
    await essai.regler(attente.i, { valeur: UN });
    await calme(essai);
    assert.equal((await vueArbre(essai)).occupe, null);
    assert.deepEqual(await ligneDossier(essai), {
      texte: "Aucun dossier suivi pour cette activité sur ce PC. Chaque sous-dossier qui contient de l'audio " +
        "devient un projet ; rien n'est envoyé ni supprimé sans toi.",
      bulle: null, boutons: ["Choisir le dossier…"], filtre: true });
    // The 300 ms of the search typed before the click do not read the tree again.
    await essai.repondre("activite_arbre", { valeur: UN });
    const lus = (await appelsDe(essai, "activite_arbre")).length;
    await essai.page.clock.runFor(1000);
    await calme(essai);
    assert.equal((await appelsDe(essai, "activite_arbre")).length, lus);

    // Loaded again: the user's choice stays while the list holds it.
    await essai.page.evaluate(() => chargerActivites());
    await calme(essai);
    assert.equal((await puces(essai))[0], "o1|Ana · artiste|actif");
    // Gone: the first with a folder, else the first.
    for (const [liste, choisie] of [[[TROIS[1], TROIS[2]], "o3"], [[TROIS[1]], "o2"]]) {
      await essai.repondre("activites", { valeur: liste });
      await essai.page.evaluate(() => chargerActivites());
      await calme(essai);
      assert.equal((await puces(essai)).find((p) => p.endsWith("|actif")).split("|")[0], choisie);
      assert.equal((await appelsDe(essai, "activite_arbre")).at(-1).org, choisie);
    }
  });
});

test("sans activité : la phrase, ni recherche ni « Réessayer »", async () => {
  for (const reponse of [{ valeur: [] }, { valeur: null }]) {
    await avecPanneau(navigateur, { reponses: { activites: reponse } }, async (essai) => {
      await calme(essai);
      const v = await vueArbre(essai);
      assert.equal(v.phrase, "Aucune activité pour l'instant. Crée ou rejoins un studio ou une activité artiste sur le site.");
      assert.equal(v.reessayer, false);
      assert.equal(v.occupe, null);
      assert.equal(await visible(essai, "activite-filtre"), false);
      assert.deepEqual(await puces(essai), []);
      assert.ok(!(await commandes(essai)).includes("activite_arbre"));
    });
  }
});

test("« Ne plus suivre » en deux clics, désarmé par un nouveau peint ; le dossier choisi ou le choix annulé", async () => {
  await avecPanneau(navigateur, {
    reponses: {
      activites: { valeur: TROIS }, activite_arbre: { valeur: UN },
      activite_oublier: { valeur: null }, activite_finder: { valeur: null }, activite_choisir: { valeur: null },
    },
  }, async (essai) => {
    await calme(essai);
    const oublier = "#activite-dossier button[data-oublier]";
    await cliquer(essai, oublier);
    assert.equal(await essai.page.textContent(oublier), "Confirmer : ne plus suivre (rien n'est supprimé)");
    assert.deepEqual(await appelsDe(essai, "activite_oublier"), []);
    // Another chip and back: the folder line is painted again, the button disarmed.
    await cliquer(essai, '#activites button[data-activite="o1"]');
    await cliquer(essai, '#activites button[data-activite="o3"]');
    assert.equal(await essai.page.textContent(oublier), "Ne plus suivre");
    await cliquer(essai, oublier);
    const chargements = (await appelsDe(essai, "activites")).length;
    await cliquer(essai, oublier);
    assert.deepEqual(await appelsDe(essai, "activite_oublier"), [{ org: "o3" }]);
    assert.equal(await message(essai), "ok|Ce dossier n'est plus suivi. Rien n'a été supprimé, ni ici ni sur le site.");
    assert.equal((await appelsDe(essai, "activites")).length, chargements + 1);

    await cliquer(essai, "#activite-dossier button[data-finder]");
    assert.deepEqual(await appelsDe(essai, "activite_finder"), [{ org: "o3" }]);

    // The picker cancelled: no message, the activities loaded again all the same.
    await essai.page.evaluate(() => dire(""));
    await cliquer(essai, "#activite-dossier button[data-choisir]");
    assert.deepEqual(await appelsDe(essai, "activite_choisir"), [{ org: "o3" }]);
    assert.equal(await message(essai), null);
    assert.equal((await appelsDe(essai, "activites")).length, chargements + 2);
    // A folder chosen: said in its short form.
    await essai.repondre("activite_choisir", { valeur: "/home/ana/Musique/Nouveau" });
    await cliquer(essai, "#activite-dossier button[data-choisir]");
    assert.equal(await message(essai), "ok|Dossier suivi : ~/Musique/Nouveau. Rien n'est envoyé ni supprimé sans toi.");
    // Refused: the error, and the activities not loaded again.
    await essai.repondre("activite_choisir", { erreur: "Ce dossier n'existe plus." });
    await cliquer(essai, "#activite-dossier button[data-choisir]");
    assert.equal(await message(essai), "grave|Ce dossier n'existe plus.");
    assert.equal((await appelsDe(essai, "activites")).length, chargements + 3);
  });
});

test("des activités refusées : l'erreur et « Réessayer » à la place de l'arbre, qui recharge les activités", async () => {
  await avecPanneau(navigateur, {
    reponses: { activites: { erreur: "Pas de réseau. Tes activités s'afficheront au retour." }, activite_arbre: { valeur: UN } },
  }, async (essai) => {
    await calme(essai);
    const v = await vueArbre(essai);
    assert.deepEqual([v.phrase, v.reessayer, v.occupe, v.ou], ["Pas de réseau. Tes activités s'afficheront au retour.", true, null, ""]);
    assert.deepEqual(await puces(essai), []);
    assert.deepEqual(await ligneDossier(essai), { texte: "", bulle: null, boutons: [], filtre: false });
    await essai.repondre("activites", { valeur: TROIS });
    await cliquer(essai, "#arbre [data-reessayer-arbre]");
    assert.equal((await puces(essai)).length, 3);
    assert.equal((await vueArbre(essai)).projets.length, 1);

    // A refused tree: its retry reads the tree again, with its skeleton.
    await essai.repondre("activite_arbre", { erreur: "activite_arbre refusé (500) : {\"code\":\"XX\"}" });
    await essai.page.evaluate(() => rechargerArbre());
    await calme(essai);
    assert.deepEqual([(await vueArbre(essai)).phrase, (await vueArbre(essai)).reessayer], ["Ça n'a pas marché.", true]);
    await essai.repondre("activite_arbre", "attente");
    await cliquer(essai, "#arbre [data-reessayer-arbre]");
    assert.equal((await vueArbre(essai)).occupe, "true");
    assert.equal((await appelsDe(essai, "activites")).length, 2);
  });
});

test("la recherche : les espaces seuls partent en null, une fois 300 ms après la dernière touche, la dernière réponse reste", async () => {
  await avecPanneau(navigateur, { reponses: { activites: { valeur: TROIS }, activite_arbre: { valeur: UN } } }, async (essai) => {
    await calme(essai);
    await essai.page.fill("#activite-filtre", "   ");
    await essai.page.clock.runFor(300);
    await calme(essai);
    assert.deepEqual((await appelsDe(essai, "activite_arbre")).at(-1), { org: "o3", recherche: null });

    const avant = (await appelsDe(essai, "activite_arbre")).length;
    await essai.page.fill("#activite-filtre", "");
    await essai.page.type("#activite-filtre", " nuit ");
    await essai.page.clock.runFor(299);
    await calme(essai);
    assert.equal((await appelsDe(essai, "activite_arbre")).length, avant);
    await essai.page.clock.runFor(1);
    await calme(essai);
    assert.deepEqual((await appelsDe(essai, "activite_arbre")).slice(avant), [{ org: "o3", recherche: "nuit" }]);

    // Two readings overlap: no skeleton while they run, and the last answer to arrive stays.
    await essai.repondre("activite_arbre", "attente");
    await essai.page.type("#activite-filtre", "a");
    await essai.page.clock.runFor(300);
    await essai.page.type("#activite-filtre", "b");
    await essai.page.clock.runFor(300);
    await calme(essai);
    const attentes = (await essai.enAttente()).filter((a) => a.nom === "activite_arbre" && !a.regle);
    assert.deepEqual(attentes.map((a) => a.args.recherche), ["nuit a", "nuit ab"]);
    assert.equal((await vueArbre(essai)).projets[0].cle, "p1");
    await essai.regler(attentes[1].i, { valeur: arbreDe(projet("deux")) });
    await essai.regler(attentes[0].i, { valeur: arbreDe(projet("un")) });
    await calme(essai);
    assert.deepEqual((await vueArbre(essai)).projets.map((p) => p.cle), ["un"]);
  });
});

test("l'arbre : la ligne des comptes, les résumés, les contrôles, les fichiers", async () => {
  await avecPanneau(navigateur, { reponses: { activites: { valeur: TROIS } } }, async (essai) => {
    await calme(essai);
    // [present flags, borne, count line]
    const lignesOu = [
      [[true, false, false, false, false], false, "1 projet sur le disque, 4 chez VELK seulement"],
      [[false, false], true, "0 projet sur le disque, plus de 1000 chez VELK, les plus récents d'abord"],
      [[true, true, false], false, "2 projets sur le disque, 1 chez VELK seulement"],
    ];
    for (const [presents, borne, attendu] of lignesOu) {
      await essai.page.evaluate(([p, b]) => peindreArbre({
        projets: p.map((present, i) => ({ id: `p${i}`, titre: "T", present, fichiers: [] })), borne: b,
      }), [presents, borne]);
      assert.equal((await vueArbre(essai)).ou, attendu);
    }
    await essai.page.evaluate(() => peindreArbre({ projets: [], borne: true }));
    assert.deepEqual([(await vueArbre(essai)).ou, (await vueArbre(essai)).phrase], ["", "Aucun projet pour l'instant."]);
    await essai.page.evaluate(() => peindreArbre(null));
    assert.equal((await vueArbre(essai)).phrase, "Aucun projet pour l'instant.");

    await essai.page.evaluate(() => { importAuto = { p2: false, p1: true }; });
    await essai.page.evaluate((a) => peindreArbre(a), arbreDe(
      projet("p1", { artiste: "Ana", comptes: { suivi: 2, modifie: 1, conflit: 0 }, fichiers: [
        fichier("a.wav", "suivi", "suivi"), fichier("b.wav", "envoye", "envoyé", { sous_dossier: "Stems" }),
        fichier("c.wav", "modifie", "modifié localement")] }),
      projet("p2", { garde: true, comptes: { a_envoyer: 1, modifie: 1, conflit: 1, a_recevoir: 2, bizarre: 2 }, fichiers: [
        fichier("d.wav", "conflit", "en conflit"), fichier("e.wav", "a_recevoir", "à recevoir", { chemin: null }),
        fichier("f.wav", "hors_site", "plus chez VELK"), fichier("g.wav", "bizarre", "???")] }),
      projet("p3", { present: false, chemin: null, pistes_site: 1, comptes: { a_recevoir: 0 }, slug: null }),
      projet("p4", { present: false, chemin: null, pistes_site: 3, comptes: { a_recevoir: 1 } }),
      projet(null, { slug: null, titre: "Sur le disque", chemin: "/home/ana/Musique/Studio/Vrac",
        comptes: { a_envoyer: 3 }, fichiers: [1, 2, 3].map((i) => fichier(`${i}.wav`, "a_envoyer", "à envoyer"))}),
      projet("p6", { comptes: { suivi: 0 } }),
    ));
    const v = await vueArbre(essai);
    assert.equal(v.ou, "4 projets sur le disque, 2 chez VELK seulement");
    const chemin = "/home/ana/Musique/Studio/Été/";
    assert.deepEqual(v.projets, [
      { cle: "p1", ouvert: true, titre: "Projet p1 · Ana",
        resume: "sur le disque · 3 fichiers : 2 suivis, 1 modifié localement",
        boutons: ["Envoyer 1 piste", "Ouvrir dans le gestionnaire de fichiers"],
        bascules: ["Importation auto=true", "Garder sur ce PC=false"],
        fichiers: [["a.wav", "etat ok", "suivi", `${chemin}a.wav`, "p1"],
          ["b.wav · Stems", "etat ok", "envoyé", `${chemin}b.wav`, "p1"],
          ["c.wav", "etat vieux", "modifié localement", `${chemin}c.wav`, "p1"]] },
      { cle: "p2", ouvert: true, titre: "Projet p2",
        resume: "sur le disque · 4 fichiers : 1 à envoyer, 1 modifié localement, 1 en conflit, 2 à recevoir, 2 bizarre",
        boutons: ["Envoyer 3 pistes", "Recevoir 2 pistes", "Ouvrir dans le gestionnaire de fichiers"],
        bascules: ["Importation auto=false", "Garder sur ce PC=true"],
        fichiers: [["d.wav", "etat mal", "en conflit", `${chemin}d.wav`, "p2"],
          ["e.wav", "etat", "à recevoir", "chez VELK seulement", "p2"],
          ["f.wav", "etat mal", "plus chez VELK", `${chemin}f.wav`, "p2"],
          ["g.wav", "etat", "???", `${chemin}g.wav`, "p2"]] },
      { cle: "p3", ouvert: false, titre: "Projet p3", resume: "chez VELK seulement · 1 piste",
        boutons: ["Créer et recevoir", "Créer et ouvrir"], bascules: [], fichiers: [] },
      { cle: "p4", ouvert: false, titre: "Projet p4", resume: "chez VELK seulement · 3 pistes",
        boutons: ["Recevoir 1 piste", "Créer et ouvrir"], bascules: [], fichiers: [] },
      { cle: "/home/ana/Musique/Studio/Vrac", ouvert: true, titre: "Sur le disque",
        resume: "sur le disque seulement · 3 fichiers", boutons: [], bascules: [],
        fichiers: [1, 2, 3].map((i) => [`${i}.wav`, "etat", "à envoyer", `${chemin}${i}.wav`, null]) },
      { cle: "p6", ouvert: true, titre: "Projet p6", resume: "sur le disque · 0 fichier",
        boutons: ["Ouvrir dans le gestionnaire de fichiers"],
        bascules: ["Importation auto=true", "Garder sur ce PC=false"], fichiers: [] },
    ]);
    // An open block hides its counts; a collapsed one shows them.
    const comptesVus = () => essai.page.evaluate(() =>
      getComputedStyle(document.querySelector('#arbre details[data-projet="p1"] .comptes')).display);
    assert.equal(await comptesVus(), "none");
    await essai.page.evaluate(() => { document.querySelector('#arbre details[data-projet="p1"]').open = false; });
    assert.equal(await comptesVus(), "inline");
    // The open button's tooltip is the project's folder.
    assert.equal(await essai.page.getAttribute(bouton("p1", "Ouvrir dans le gestionnaire de fichiers"), "title"),
      "/home/ana/Musique/Studio/p1");
    assert.equal(await essai.page.getAttribute(bouton("p3", "Créer et ouvrir"), "title"), "");

    // Agreement: only the first word of suivi, envoyé and modifié.
    assert.deepEqual(await essai.page.evaluate(() => [[1, "suivi"], [2, "suivi"], [3, "envoyé"],
      [2, "modifié localement"], [2, "à envoyer"], [2, "en conflit"], [2, "plus chez VELK"]]
      .map(([n, m]) => accorder(n, m))),
    ["suivi", "suivis", "envoyés", "modifiés localement", "à envoyer", "en conflit", "plus chez VELK"]);
  });
});

test("envoyer et recevoir : occupé, les comptes rendus, l'arbre relu sans squelette, la ligne d'avancement retirée", async () => {
  const tree = arbreDe(projet("p1", { comptes: { a_envoyer: 1, a_recevoir: 1 } }));
  // [command, button, result, message]
  const cas = [
    ["activite_monter", "Envoyer 1 piste", { nouveaux: 1, versions: 0, octets: 5 },
      "ok|1 piste envoyée. À retrouver sur la page du projet."],
    ["activite_monter", "Envoyer 1 piste", { nouveaux: 2, versions: 3, octets: 5 },
      "ok|2 pistes envoyées, 3 nouvelles versions. À retrouver sur la page du projet."],
    ["activite_monter", "Envoyer 1 piste", { nouveaux: 0, versions: 1 }, "ok|1 nouvelle version. À retrouver sur la page du projet."],
    ["activite_monter", "Envoyer 1 piste", { nouveaux: 0, versions: 0 }, "info|Rien à envoyer : tout est déjà chez VELK."],
    ["activite_descendre", "Recevoir 1 piste", { recus: 0, conflits: 1, sautes: 4 },
      "ok|1 en conflit (mise à côté, rien d'écrasé), 4 déjà à jour. À retrouver dans le dossier du projet."],
    ["activite_descendre", "Recevoir 1 piste", { recus: 3, conflits: 2, sautes: 0 },
      "ok|3 pistes reçues, 2 en conflit (mises à côté, rien d'écrasé). À retrouver dans le dossier du projet."],
    ["activite_descendre", "Recevoir 1 piste", { recus: 1, conflits: 0, sautes: 0 },
      "ok|1 piste reçue. À retrouver dans le dossier du projet."],
    ["activite_descendre", "Recevoir 1 piste", { recus: 0, conflits: 0, sautes: 0 }, "info|Rien à recevoir : tout est déjà là."],
  ];
  await avecPanneau(navigateur, { reponses: { activites: { valeur: TROIS }, activite_arbre: { valeur: tree } } }, async (essai) => {
    await calme(essai);
    for (const [nom, libelle, bilan, attendu] of cas) {
      await essai.repondre(nom, "attente");
      const evenement = nom === "activite_monter" ? "montee" : "descente";
      await essai.page.click(bouton("p1", libelle));
      const b = await essai.page.evaluate(() => {
        const x = document.querySelector("#arbre button[aria-busy]");
        return [x.textContent, x.disabled];
      });
      assert.deepEqual(b, [nom === "activite_monter" ? "Envoi…" : "Réception…", true]);
      await essai.emettre(evenement, { projet: "p1", fait: 1, total: 3 });
      assert.equal(await essai.page.textContent("#avancement .avance .haut span"),
        nom === "activite_monter" ? "Envoi : 1 sur 3" : "Réception : 1 sur 3");
      const attente = (await essai.enAttente()).find((a) => a.nom === nom && !a.regle);
      assert.deepEqual(attente.args, { org: "o3", projet: "p1" });
      const lus = (await appelsDe(essai, "activite_arbre")).length;
      await essai.repondre("activite_arbre", "attente");
      await essai.regler(attente.i, { valeur: bilan });
      await calme(essai);
      assert.equal(await message(essai), attendu, JSON.stringify(bilan));
      assert.equal(await essai.page.evaluate(() => document.querySelectorAll("#avancement .avance").length), 0);
      // Read again without the skeleton: the tree stays until its answer, the button busy.
      assert.equal((await appelsDe(essai, "activite_arbre")).length, lus + 1);
      assert.equal((await vueArbre(essai)).occupe, null);
      assert.equal(await essai.page.evaluate(() => document.querySelectorAll("#arbre button[aria-busy]").length), 1);
      const relu = (await essai.enAttente()).find((a) => a.nom === "activite_arbre" && !a.regle);
      await essai.regler(relu.i, { valeur: tree });
      await essai.repondre("activite_arbre", { valeur: tree });
      await calme(essai);
      assert.equal(await essai.page.evaluate(() => document.querySelectorAll("#arbre button[aria-busy]").length), 0);
    }

    // Opening: the tree read again once the folder is there; a button of the summary neither
    // opens nor closes its block.
    await essai.repondre("dossier_ouvrir", { valeur: null });
    await essai.page.evaluate((t) => peindreArbre(t), arbreDe(projet("p3", { present: false })));
    const lus = (await appelsDe(essai, "activite_arbre")).length;
    await cliquer(essai, bouton("p3", "Créer et ouvrir"));
    assert.deepEqual(await appelsDe(essai, "dossier_ouvrir"), [{ projet: "p3" }]);
    assert.equal((await appelsDe(essai, "activite_arbre")).length, lus + 1);
    await essai.page.evaluate((t) => peindreArbre(t), arbreDe(projet("p3", { present: false })));
    await essai.repondre("dossier_ouvrir", "attente");
    await essai.page.click(bouton("p3", "Créer et ouvrir"));
    assert.equal(await essai.page.evaluate(() => document.querySelector('#arbre details[data-projet="p3"]').open), false);
    assert.equal(await essai.page.textContent('#arbre button[aria-busy]'), "Ouverture…");
  });
});

test("un geste raté se rejoue sur l'arbre du moment, et ne fait rien quand le projet n'y est plus", async () => {
  const tree = arbreDe(projet("p1", { comptes: { a_envoyer: 1 } }), projet("p2", { present: false }));
  await avecPanneau(navigateur, { reponses: { activites: { valeur: TROIS }, activite_arbre: { valeur: tree } } }, async (essai) => {
    await calme(essai);
    // [command, button, project]
    for (const [nom, libelle, cle] of [["activite_monter", "Envoyer 1 piste", "p1"],
      ["activite_descendre", "Créer et recevoir", "p2"], ["dossier_ouvrir", "Créer et ouvrir", "p2"]]) {
      await essai.repondre(nom, { erreur: "Le dépôt a échoué (503)." });
      const lus = (await appelsDe(essai, "activite_arbre")).length;
      await cliquer(essai, bouton(cle, libelle));
      assert.equal(await message(essai),
        "grave|Le dépôt a échoué. Le souci vient de chez nous, on a été prévenus.Réessayer", nom);
      // The button back as it was; the tree not read again.
      assert.deepEqual(await essai.page.locator(bouton(cle, libelle))
        .evaluate((b) => [b.disabled, b.hasAttribute("aria-busy")]), [false, false]);
      assert.equal((await appelsDe(essai, "activite_arbre")).length, lus);
      // The tree painted again meanwhile: the retry finds the new button of the project.
      await essai.page.evaluate(() => rechargerArbre(false));
      await calme(essai);
      await cliquer(essai, "#message button");
      assert.equal((await appelsDe(essai, nom)).length, 2, nom);
      // Gone from the tree: the retry does nothing.
      await essai.page.evaluate(() => peindreArbre({ projets: [{ id: "p9", titre: "Autre", present: true, comptes: { a_envoyer: 1 } }] }));
      await cliquer(essai, "#message button");
      assert.equal((await appelsDe(essai, nom)).length, 2, nom);
      await essai.page.evaluate((t) => peindreArbre(t), tree);
    }
  });
});

test("les bascules : envoyées aussitôt, la coche gardée si le programme l'accepte, remise sinon", async () => {
  const tree = arbreDe(projet("p1", { garde: false }));
  await avecPanneau(navigateur, {
    reponses: { activites: { valeur: TROIS }, activite_arbre: { valeur: tree }, reglages_import: { valeur: { p1: true } } },
  }, async (essai) => {
    await calme(essai);
    const coche = (donnee) => essai.page.isChecked(`#arbre input[data-${donnee}="p1"]`);
    // [command, input, answer, tick after, message]
    const cas = [
      ["regler_import", "import", { valeur: null }, false, "ok|Importation automatique coupée : rien ne monte seul de ce projet."],
      ["regler_import", "import", { erreur: "Le système n'a pas accepté le changement." }, false,
        "grave|Le système n'a pas accepté le changement."],
      ["regler_import", "import", { valeur: null }, true, "ok|Importation automatique rétablie : ce qui attendait part maintenant."],
      ["garder_sur_le_mac", "garder", { valeur: null }, true, "ok|Gardé sur ce PC : tout descend, rien ne repart au nuage."],
      ["garder_sur_le_mac", "garder", { erreur: "Ce projet n'a pas de dossier sur ce PC." }, true,
        "grave|Ce projet n'a pas de dossier sur ce PC."],
      ["garder_sur_le_mac", "garder", { valeur: null }, false, "ok|Plus gardé : la règle de place s'applique de nouveau."],
    ];
    for (const [nom, donnee, reponse, apres, attendu] of cas) {
      await essai.repondre(nom, reponse);
      const avant = await coche(donnee);
      await cliquer(essai, `#arbre input[data-${donnee}="p1"]`);
      assert.equal(await coche(donnee), apres, `${nom} ${JSON.stringify(reponse)}`);
      assert.deepEqual((await appelsDe(essai, nom)).at(-1), { projet: "p1", oui: !avant });
      assert.equal(await message(essai), attendu);
      // The block stays open; the tree is not read again.
      assert.equal(await essai.page.evaluate(() => document.querySelector("#arbre details").open), true);
    }
    assert.equal((await appelsDe(essai, "activite_arbre")).length, 1);
    assert.deepEqual(await essai.page.evaluate(() => importAuto), { p1: true });
    // A refused read of the settings keeps the last map known.
    await essai.page.evaluate(() => { importAuto = { p1: false }; });
    await essai.repondre("reglages_import", { erreur: "Pas de réseau." });
    await essai.page.evaluate(() => rechargerArbre(false));
    await calme(essai);
    assert.equal(await coche("import"), false);
  });
});

test("la progression d'une réception, et la page d'un fichier avec son adresse encodée", async () => {
  const tree = arbreDe(
    projet("p1", { slug: "maquette-ete", fichiers: [fichier("a.wav", "suivi", "suivi")] }),
    projet("p2", { slug: "a?b#c/d", fichiers: [fichier("b.wav", "suivi", "suivi")] }),
    projet("p3", { slug: null, fichiers: [fichier("c.wav", "suivi", "suivi")] }));
  await avecPanneau(navigateur, {
    reponses: { activites: { valeur: TROIS }, activite_arbre: { valeur: tree }, ouvrir_lien: { valeur: null } },
  }, async (essai) => {
    await calme(essai);
    const lignesAvance = () => essai.page.evaluate(() => [...document.querySelectorAll("#avancement .avance")]
      .map((l) => [l.querySelector(".haut").textContent, l.querySelector("[role=progressbar]").getAttribute("aria-valuenow")]));
    await essai.emettre("descente", { projet: "p1", fait: 3, total: 10 });
    assert.deepEqual(await lignesAvance(), [["Réception : 3 sur 1030 %", "30"]]);
    await essai.emettre("montee", { projet: "p2", fait: 1, total: 4 });
    await essai.emettre("descente", { projet: "p1", fait: 10, total: 10 });
    assert.deepEqual(await lignesAvance(), [["Envoi : 1 sur 425 %", "25"]]);

    for (const nom of ["a.wav", "b.wav", "c.wav"]) await cliquer(essai, `#arbre .fichier:has-text("${nom}")`);
    assert.deepEqual(await appelsDe(essai, "ouvrir_lien"), [{ lien: "/app/projects/maquette-ete" },
      { lien: "/app/projects/a%3Fb%23c%2Fd" }]);
    await essai.repondre("ouvrir_lien", { erreur: "Cette adresse n'est pas celle du site." });
    await cliquer(essai, '#arbre .fichier:has-text("a.wav")');
    assert.equal(await message(essai), "grave|Cette adresse n'est pas celle du site.");
  });
});

test("un texte du programme montré tel quel, et le panneau peint à la taille de sa fenêtre", async () => {
  const tree = arbreDe(
    projet("p1", { artiste: "Ana", comptes: { suivi: 2, a_envoyer: 1, a_recevoir: 1 }, garde: true, fichiers: [
      fichier("voix.wav", "suivi", "suivi"), fichier("basse.wav", "suivi", "suivi", { sous_dossier: "Stems" }),
      fichier("batterie.wav", "a_envoyer", "à envoyer"), fichier("clavier.wav", "a_recevoir", "à recevoir", { chemin: null })] }),
    projet("p2", { present: false, pistes_site: 12, chemin: null }));
  await avecPanneau(navigateur, {
    taille: { width: 520, height: 620 },
    reponses: { activites: { valeur: TROIS }, activite_arbre: { valeur: tree },
      dossier_ouvrir: { erreur: "L'Explorateur n'a pas pu l'ouvrir." } },
  }, async (essai) => {
    await calme(essai);
    await cliquer(essai, bouton("p1", "Ouvrir dans le gestionnaire de fichiers"));
    assert.equal(await message(essai), "grave|L'Explorateur n'a pas pu l'ouvrir.Réessayer");
    await essai.page.evaluate(() => dire(""));
    // The toggles keep a row of their own above the buttons, at the window's width.
    const rangees = await essai.page.evaluate(() => {
      const d = document.querySelector('#arbre details[data-projet="p1"]');
      const y = (e) => Math.round(e.getBoundingClientRect().top);
      return { bascules: [...d.querySelectorAll(".bascules label")].map(y),
        boutons: [...d.querySelectorAll(".controles > button")].map(y) };
    });
    assert.equal(new Set(rangees.bascules).size, 1);
    assert.ok(rangees.boutons.every((b) => b > rangees.bascules[0]), JSON.stringify(rangees));
    await essai.page.evaluate(() => document.getElementById("section-activites").scrollIntoView());
    await essai.capture("panneau-activites");
    assert.equal(await texte(essai, "activite-ou"), "1 projet sur le disque, 1 chez VELK seulement");
  });
});

// The program's own reply (tests/activites/activite_arbre_test.cpp checks that it gives exactly
// this): a project linked in the followed folder whose sounds lie in sub-folders, one linked
// inside it, one moved into the library, and one only on the service.
const RELIE = JSON.parse(readFileSync(new URL("./arbre-relie.json", import.meta.url), "utf8"));

test("l'arbre du programme : un projet relié garde ses sous-dossiers, celui de la bibliothèque est sur le disque", async () => {
  await avecPanneau(navigateur, {
    reponses: { activites: { valeur: [RELIE.activite] }, activite_arbre: { valeur: RELIE } },
  }, async (essai) => {
    await calme(essai);
    const v = await vueArbre(essai);
    assert.equal(v.ou, "3 projets sur le disque, 1 chez VELK seulement");
    const resumes = v.projets.map((p) => [p.titre, p.resume, p.boutons]);
    const ouvrir = "Ouvrir dans le gestionnaire de fichiers";
    assert.deepEqual(resumes, [
      ["Brume", "sur le disque · 1 fichier : 1 suivi", [ouvrir]],
      ["Nuit", "sur le disque · 3 fichiers : 3 suivis", [ouvrir]],
      ["Remix", "sur le disque · 1 fichier : 1 suivi", [ouvrir]],
      ["Service seul", "chez VELK seulement · 1 piste", ["Créer et recevoir", "Créer et ouvrir"]],
    ]);
    const nuit = "/home/ana/Suivi/En cours/Nuit";
    assert.deepEqual(v.projets[1].fichiers, [
      ["Nuit.als", "etat ok", "suivi", `${nuit}/Nuit.als`, "slug-000001"],
      ["a.wav · Découpes", "etat ok", "suivi", `${nuit}/Découpes/a.wav`, "slug-000001"],
      ["b.wav · Prises voix", "etat ok", "suivi", `${nuit}/Prises voix/b.wav`, "slug-000001"],
    ]);
    // The library's project: its toggles, and its own folder behind the open button.
    assert.deepEqual(v.projets[0].bascules, ["Importation auto=true", "Garder sur ce PC=false"]);
    assert.equal(await essai.page.getAttribute(bouton(RELIE.projets[0].id, ouvrir), "title"), "/home/ana/VELK/Brume");
    assert.equal(v.projets.every((p) => p.fichiers.every((f) => f[2] !== "à envoyer")), true);
  });
});
