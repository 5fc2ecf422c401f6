// The panel's watched folders (the list, adding one project first, the stop shown before the
// program answers) and the versions of a file (the list, putting one back beside the file).

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { lancer } from "./soutien.mjs";
import { avecPanneau, calme, visible } from "./panneau-commun.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const veille = (id, dossier, champs = {}) => ({ id, dossier, projet: "p1", projet_titre: "Album", pour_import: false, ...champs });

const lignes = (essai) => essai.page.evaluate(() => ({
  lignes: [...document.querySelectorAll("#veilles > .veille")].map((r) =>
    [r.querySelector(".nom").firstChild.textContent, r.querySelector(".sous").textContent,
      `${r.querySelector("button").dataset.cesser}:${r.querySelector("button").textContent}`]),
  vide: document.querySelector("#veilles > p.sous")?.textContent ?? null,
  aide: document.getElementById("veille-aide").hidden ? null : document.getElementById("veille-aide").textContent,
}));

const message = (essai) => essai.page.evaluate(() => {
  const m = document.getElementById("message");
  return m.hidden ? null : `${m.className.replace("bandeau", "").trim() || "info"}|${m.firstChild?.textContent ?? ""}` +
    (m.querySelector("button") ? " [Réessayer]" : "");
});
const appelsDe = async (essai, nom) => (await essai.appels()).filter((a) => a.nom === nom).map((a) => a.args);
const AIDE = "Ce que le studio exporte dans un dossier veillé est repéré tout seul. Rien ne part sans ton accord.";

test("les dossiers veillés : vide avec l'aide, puis une ligne par veille, pour l'import ou non", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    assert.deepEqual(await lignes(essai), { lignes: [], vide: "Aucun pour l'instant.", aide: AIDE });
    assert.equal(await essai.page.isEnabled("#ajouter-veille"), true);
    await essai.emettre("veilles-changees", [
      veille("v1", "/home/ana/Musique/Bounces/", { pour_import: true }),
      veille("v2", "C:\\Users\\ana\\Exports", { projet_titre: "EP Brume" }),
      veille("v3", "/"),
    ]);
    assert.deepEqual(await lignes(essai), { lignes: [
      ["Bounces", "veillé pour l'import · vers Album", "v1:Ne plus veiller"],
      ["Exports", "veillé · vers EP Brume", "v2:Ne plus veiller"],
      ["/", "veillé · vers Album", "v3:Ne plus veiller"],
    ], vide: null, aide: null });
    await essai.emettre("veilles-changees", []);
    assert.deepEqual(await lignes(essai), { lignes: [], vide: "Aucun pour l'instant.", aide: AIDE });
  });
  // Painted from the start sequence too.
  await avecPanneau(navigateur, { reponses: { veilles: { valeur: [veille("v1", "/home/ana/Bounces")] } } }, async (essai) => {
    assert.deepEqual((await lignes(essai)).lignes, [["Bounces", "veillé · vers Album", "v1:Ne plus veiller"]]);
  });
});

test("veiller un dossier : le projet d'abord, sélecteur annulé, refus repris sans rouvrir le sélecteur", async () => {
  const projets = [{ id: "p1", titre: "Album", dossier: "album-2024" }, { id: "p2", titre: "Album", dossier: "album-2025" },
    { id: "p3", titre: "EP Brume", dossier: "ep" }];
  await avecPanneau(navigateur, { reponses: { liste_projets: "attente", choisir_dossier: { valeur: null } } }, async (essai) => {
    // No project chosen (the list still loading): the prompt, the list loads, the focus on it.
    await essai.page.click("#ajouter-veille");
    await calme(essai);
    assert.equal(await message(essai), "info|Choisis d'abord le projet à nourrir dans la liste, puis reprends.");
    assert.equal(await essai.page.evaluate(() => document.activeElement.id), "projets");
    assert.deepEqual(await appelsDe(essai, "choisir_dossier"), []);
    const attentes = await essai.enAttente();
    for (const a of attentes) await essai.regler(a.i, { valeur: projets });
    await calme(essai);
    assert.deepEqual(await essai.page.$$eval("#projets option", (o) => o.map((e) => e.textContent)),
      ["Choisis un projet…", "Album · album-2024", "Album · album-2025", "EP Brume"]);
    assert.equal(await essai.page.inputValue("#projets"), "");

    await essai.page.selectOption("#projets", "p2");
    await essai.page.evaluate(() => dire(""));
    await essai.page.click("#ajouter-veille");
    await calme(essai);
    assert.deepEqual(await appelsDe(essai, "choisir_dossier"), [{}]);
    assert.deepEqual(await appelsDe(essai, "veiller"), []);
    assert.equal(await message(essai), null);

    await essai.repondre("choisir_dossier", { valeur: "/home/ana/Musique/Bounces" });
    await essai.repondre("veiller", { erreur: "Ce dossier est dans un dossier déjà veillé." });
    await essai.page.click("#ajouter-veille");
    await calme(essai);
    const attendu = { dossier: "/home/ana/Musique/Bounces", projet: "p2", titre: "Album · album-2025" };
    assert.deepEqual(await appelsDe(essai, "veiller"), [attendu]);
    assert.equal(await message(essai), "grave|Ce dossier est dans un dossier déjà veillé. [Réessayer]");
    assert.deepEqual(await essai.page.$eval("#ajouter-veille", (b) => [b.textContent, b.disabled]), ["Veiller un dossier…", false]);
    await essai.repondre("veiller", { valeur: veille("v9", "/home/ana/Musique/Bounces") });
    await essai.page.click("#message button");
    await calme(essai);
    assert.deepEqual(await appelsDe(essai, "veiller"), [attendu, attendu]);
    assert.equal((await appelsDe(essai, "choisir_dossier")).length, 2);
    assert.equal(await message(essai), "ok|« Bounces » est veillé. Ce que tu y exportes sera proposé ici, rien ne part sans toi.");
    assert.equal(await essai.page.inputValue("#projets"), "p2");
    // The row comes with the program's list.
    await essai.emettre("veilles-changees", [veille("v9", "/home/ana/Musique/Bounces", { projet_titre: "Album · album-2025" })]);
    assert.deepEqual((await lignes(essai)).lignes, [["Bounces", "veillé · vers Album · album-2025", "v9:Ne plus veiller"]]);
  });
});

test("ne plus veiller : la ligne part avant la réponse ; refusé, la liste du programme revient", async () => {
  const DEUX = [veille("v1", "/home/ana/A"), veille("v2", "/home/ana/B")];
  await avecPanneau(navigateur, { reponses: { veilles: { valeur: DEUX }, cesser_veille: "attente" } }, async (essai) => {
    await essai.page.click("#veilles button[data-cesser=v2]");
    assert.deepEqual((await lignes(essai)).lignes.map((l) => l[0]), ["A"]);
    assert.deepEqual(await appelsDe(essai, "cesser_veille"), [{ id: "v2" }]);
    await essai.regler((await essai.enAttente()).at(-1).i, { valeur: null });
    await calme(essai);
    assert.equal(await message(essai), "ok|Ce dossier n'est plus veillé. Rien n'a été supprimé.");
    // The last one: the list empties at once; its text comes with the program's list.
    await essai.repondre("cesser_veille", { valeur: null });
    await essai.page.click("#veilles button[data-cesser=v1]");
    await calme(essai);
    assert.deepEqual(await lignes(essai), { lignes: [], vide: null, aide: null });
    await essai.emettre("veilles-changees", []);
    assert.deepEqual(await lignes(essai), { lignes: [], vide: "Aucun pour l'instant.", aide: AIDE });

    await essai.emettre("veilles-changees", DEUX);
    await essai.repondre("cesser_veille", { erreur: "Pas de réseau." });
    const veillesAvant = (await appelsDe(essai, "veilles")).length;
    await essai.page.click("#veilles button[data-cesser=v1]");
    await calme(essai);
    assert.equal((await appelsDe(essai, "veilles")).length, veillesAvant + 1);
    assert.deepEqual((await lignes(essai)).lignes.map((l) => l[0]), ["A", "B"]);
    assert.equal(await message(essai), "grave|Pas de réseau.");
  });
});

test("les versions d'un fichier : une seule, l'actuelle sans bouton, annulé, refus repris", async () => {
  const deux = { chemin: "/home/ana/VELK/Album/Voix.wav", nom: "Voix.wav", versions: [
    { no: 3, quand: "15 janv. 2026, 09:40", taille: 2048, courante: true },
    { no: 2, quand: "14 janv. 2026, 18:02", taille: 1048576, courante: false },
    { no: 1, quand: "2 janv. 2026, 11:00", taille: 500, courante: false },
  ] };
  const une = { chemin: "/home/ana/VELK/Album/Basse.wav", nom: "Basse.wav", versions: [deux.versions[0]] };
  const vue = (essai) => essai.page.evaluate(() => [...document.getElementById("versions-liste").children].map((e) =>
    (e.matches("p.sous") ? e.textContent
      : [e.querySelector("span").textContent, e.querySelector("button")?.dataset.restaurer ?? null, e.querySelector("button")?.textContent ?? null])));
  await avecPanneau(navigateur, { reponses: { versions_choisir: { valeur: une } } }, async (essai) => {
    assert.deepEqual(await vue(essai), []);
    await essai.page.click("#versions-choisir");
    await calme(essai);
    assert.deepEqual(await vue(essai), ["Basse.wav · 1 version sur VELK", ["Version 3 · 15 janv. 2026, 09:40 · 2 ko · actuelle", null, null]]);
    assert.equal(await message(essai), "info|Ce fichier n'a qu'une version sur VELK.");

    await essai.repondre("versions_choisir", { valeur: deux });
    await essai.page.evaluate(() => dire(""));
    await essai.page.click("#versions-choisir");
    await calme(essai);
    assert.deepEqual(await vue(essai), ["Voix.wav · 3 versions sur VELK",
      ["Version 3 · 15 janv. 2026, 09:40 · 2 ko · actuelle", null, null],
      ["Version 2 · 14 janv. 2026, 18:02 · 1,0 Mo", "2", "Reposer à côté"],
      ["Version 1 · 2 janv. 2026, 11:00 · 500 o", "1", "Reposer à côté"]]);
    assert.equal(await message(essai), null);

    // Cancelled: the list stays. Busy while the picker is open.
    await essai.repondre("versions_choisir", "attente");
    await essai.page.click("#versions-choisir");
    assert.deepEqual(await essai.page.$eval("#versions-choisir", (b) => [b.textContent, b.disabled]), ["Lecture…", true]);
    await essai.regler((await essai.enAttente()).at(-1).i, { valeur: null });
    await calme(essai);
    assert.deepEqual(await essai.page.$eval("#versions-choisir", (b) => [b.textContent, b.disabled]), ["Choisir un fichier…", false]);
    assert.equal((await vue(essai)).length, 4);

    await essai.repondre("versions_choisir", { erreur: "Ce fichier n'est pas encore sur VELK." });
    await essai.page.click("#versions-choisir");
    await calme(essai);
    assert.equal(await message(essai), "grave|Ce fichier n'est pas encore sur VELK. [Réessayer]");
    assert.deepEqual(await essai.page.$eval("#versions-choisir", (b) => [b.textContent, b.disabled]), ["Choisir un fichier…", false]);
    await essai.repondre("versions_choisir", { valeur: une });
    await essai.page.click("#message button");
    await calme(essai);
    assert.equal((await appelsDe(essai, "versions_choisir")).length, 5);
    assert.equal((await vue(essai))[0], "Basse.wav · 1 version sur VELK");
  });
});

test("reposer une version à côté : le lieu en « dossier/fichier » quel que soit le séparateur, le bouton rendu", async () => {
  const liste = { chemin: "C:\\Users\\ana\\VELK\\Album\\Voix.wav", nom: "Voix.wav", versions: [
    { no: 2, quand: "hier", taille: 10, courante: true }, { no: 1, quand: "avant-hier", taille: 10, courante: false }] };
  await avecPanneau(navigateur, { reponses: { versions_choisir: { valeur: liste }, version_restaurer: "attente" } }, async (essai) => {
    await essai.page.click("#versions-choisir");
    await calme(essai);
    const bouton = "#versions-liste button[data-restaurer='1']";
    await essai.page.click(bouton);
    assert.deepEqual(await essai.page.$eval(bouton, (b) => [b.textContent, b.disabled]), ["Récupération…", true]);
    assert.deepEqual(await appelsDe(essai, "version_restaurer"), [{ chemin: "C:\\Users\\ana\\VELK\\Album\\Voix.wav", no: 1 }]);
    await essai.regler((await essai.enAttente()).at(-1).i, { valeur: "C:\\Users\\ana\\VELK\\Album\\Voix (version 1).wav" });
    await calme(essai);
    assert.equal(await message(essai), "ok|Version 1 posée à côté : Album/Voix (version 1).wav");
    assert.deepEqual(await essai.page.$eval(bouton, (b) => [b.textContent, b.disabled]), ["Reposer à côté", false]);

    await essai.repondre("version_restaurer", { valeur: "/home/ana/VELK/Album/Voix (version 1).wav" });
    await essai.page.click(bouton);
    await calme(essai);
    assert.equal(await message(essai), "ok|Version 1 posée à côté : Album/Voix (version 1).wav");

    await essai.repondre("version_restaurer", { erreur: "Une copie de cette version est déjà à côté du fichier." });
    await essai.page.click(bouton);
    await calme(essai);
    assert.equal(await message(essai), "grave|Une copie de cette version est déjà à côté du fichier.");
    assert.deepEqual(await essai.page.$eval(bouton, (b) => [b.textContent, b.disabled]), ["Reposer à côté", false]);
    // A click beside the buttons sends nothing.
    await essai.page.click("#versions-liste p.sous");
    await calme(essai);
    assert.equal((await appelsDe(essai, "version_restaurer")).length, 3);
    assert.equal(await visible(essai, "versions-liste"), true);
  });
});
