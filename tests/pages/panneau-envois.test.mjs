// The panel's upload list: the spotted-files card, one row per entry with its state, the
// clean-up button, the row actions shown before the program answers, and the announcement of a
// spotted file.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { lancer } from "./soutien.mjs";
import {
  MAINTENANT, avecPanneau, calme, commandes, lignes, rapports, tache, texte, visible,
} from "./panneau-commun.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const peindre = (essai, file) => essai.page.evaluate((f) => peindre(f), file);

const vue = (essai) => essai.page.evaluate(() => {
  const t = (id) => (document.getElementById(id).hidden ? null : document.getElementById(id).textContent);
  return {
    carte: document.getElementById("reperes").hidden ? null
      : [t("repere-combien"), t("repere-detail")],
    lignes: document.querySelectorAll("#liste > .ligne").length,
    vide: t("vide") !== null,
    nettoyer: !document.getElementById("nettoyer").hidden,
    bandeau: t("bandeau"),
  };
});

test("ce que la file montre : aiguillage nulle part, repérés dans la carte seule, vide seulement sans rien", async () => {
  const repere = (i, projet_titre, taille = 1000) => tache({ etat: "repere", nom: `r${i}.wav`, projet_titre, taille });
  // [queue, card, rows, empty text]
  const cas = [
    [[], null, 0, true],
    [[tache({ etat: "aiguillage" }), tache({ etat: "aiguillage" })], null, 0, false],
    [[repere(1, "Album", 2048)], ["1 nouveau fichier repéré (2 ko).", "Vers Album · r1.wav"], 0, false],
    [[repere(1, "Album"), repere(2, "Album"), tache({ etat: "attente" })],
      ["2 nouveaux fichiers repérés (2 ko).", "Vers Album · r1.wav, r2.wav"], 1, false],
    [[1, 2, 3, 4, 5].map((i) => repere(i, `P${i}`, 1048576)),
      ["5 nouveaux fichiers repérés (5,0 Mo).", "Vers P1, P2, P3 et 2 autres · r1.wav, r2.wav, r3.wav, r4.wav…"], 0, false],
    [[repere(1, "A"), repere(2, "B"), repere(3, "A"), repere(4, "C")],
      ["4 nouveaux fichiers repérés (4 ko).", "Vers A, B, C · r1.wav, r2.wav, r3.wav, r4.wav"], 0, false],
  ];
  // Signed out: waiting rows would raise the banner; spotted ones do not count.
  await avecPanneau(navigateur, { reponses: { etat_session: { valeur: { connecte: false, jeton_valide: false } } } }, async (essai) => {
    for (const [file, carte, nbLignes, vide] of cas) {
      await peindre(essai, file);
      const v = await vue(essai);
      const cle = file.map((t) => t.etat).join(",");
      assert.deepEqual([v.carte, v.lignes, v.vide], [carte, nbLignes, vide], cle);
      assert.equal(v.bandeau, nbLignes > 0 ? "Connecte-toi dans la fenêtre VELK : 1 piste attend." : null, cle);
      assert.equal(v.nettoyer, false, cle);
    }
  });
});

test("une ligne par entrée, dans l'ordre de la file, avec son projet, sa taille, son attente ou son avancée", async () => {
  const cas = [
    [tache({ nom: "a.wav", depuis: MAINTENANT - 7200 }), "Album · 1,0 Mo · attend depuis 2 heures", "En attente", null],
    [tache({ nom: "b.wav", depuis: null }), "Album · 1,0 Mo", "En attente", null],
    [tache({ nom: "c.wav", depuis: MAINTENANT + 600 }), "Album · 1,0 Mo · attend depuis 0 secondes", "En attente", null],
    [tache({ nom: "d.wav", projet: "", projet_titre: "", taille: 2048 }), "sans projet · 2 ko", "En attente", null],
    [tache({ nom: "e.wav", projet: "p2", projet_titre: "", taille: 500 }), "500 o", "En attente", null],
    [tache({ nom: "f.wav", etat: "encours", envoye: 0, taille: 10, depuis: MAINTENANT - 60 }), "Album · 10 o", "0 %", null],
    [tache({ nom: "g.wav", etat: "fait", depuis: MAINTENANT - 60 }), "Album · 1,0 Mo", "✓Déposé", "×"],
    [tache({ nom: "h.wav", etat: "echec", message: "Le fichier est trop gros pour VELK." }),
      "Album · Le fichier est trop gros pour VELK.", "Échec", "Réessayer"],
    [tache({ nom: "i.wav", etat: "echec", message: "upload_failed: {\"status\":500}", projet_titre: "" }),
      "Ça n'a pas marché.", "Échec", "Réessayer"],
    [tache({ nom: "j.wav", etat: "echec", message: null }), "Album · 1,0 Mo", "Échec", "Réessayer"],
  ];
  await avecPanneau(navigateur, { reponses: { file: { valeur: cas.map(([t]) => t) } } }, async (essai) => {
    assert.deepEqual(await lignes(essai), cas.map(([t, sous, pastille, bouton]) => ({ nom: t.nom, sous, pastille, bouton })));
    const jauges = await essai.page.evaluate(() => [...document.querySelectorAll("#liste [role=progressbar]")].map((j) =>
      [j.getAttribute("aria-label"), j.getAttribute("aria-valuenow"), j.firstElementChild.style.transform]));
    assert.deepEqual(jauges, [["f.wav", "0", "scaleX(0)"]]);
    // A technical reason is only shown plainly: nothing is reported from a row.
    assert.equal((await rapports(essai)).some((r) => r.includes("upload_failed")), false);
    assert.ok(await visible(essai, "nettoyer"));
    assert.equal(await texte(essai, "resume"), "");
    assert.equal(await visible(essai, "vide"), false);
  });
});

test("un envoi en cours : l'avancée et le temps restant suivent les événements, une reprise à zéro remesure", async () => {
  const envoi = (envoye) => [tache({ id: "e1", nom: "long.wav", etat: "encours", envoye, taille: 1000 })];
  await avecPanneau(navigateur, { reponses: { file: { valeur: envoi(0) } } }, async (essai) => {
    const pastille = async () => (await lignes(essai))[0].pastille;
    assert.equal(await pastille(), "0 %");
    await essai.page.clock.runFor(10000);
    await essai.emettre("file-changee", envoi(500));
    assert.equal(await pastille(), "50 % · encore 10 s");
    await essai.page.clock.runFor(10000);
    await essai.emettre("file-changee", envoi(0));
    assert.equal(await pastille(), "0 %");
    await essai.page.clock.runFor(5000);
    await essai.emettre("file-changee", envoi(250));
    assert.equal(await pastille(), "25 % · encore 15 s");
  });
});

test("la coche ne saute qu'au passage à Déposé, l'entrée ne se joue qu'une fois par nom", async () => {
  const a = tache({ id: "a", nom: "a.wav", etat: "fait" });
  const b = tache({ id: "b", nom: "b.wav", etat: "encours", envoye: 1, taille: 10 });
  await avecPanneau(navigateur, { reponses: { file: { valeur: [a, b] } } }, async (essai) => {
    const marques = () => essai.page.evaluate(() => [...document.querySelectorAll("#liste > .ligne")].map((l) =>
      `${l.dataset.cle}:${l.classList.contains("neuf") ? "neuf" : ""}:${l.querySelector(".juste") ? "juste" : ""}`));
    // Deposed before the panel opened: no pop.
    assert.deepEqual(await marques(), ["a.wav:neuf:", "b.wav:neuf:"]);
    await essai.emettre("file-changee", [a, { ...b, envoye: 5 }]);
    assert.deepEqual(await marques(), ["a.wav::", "b.wav::"]);
    await essai.emettre("file-changee", [a, { ...b, etat: "fait", envoye: 10 }, tache({ nom: "c.wav" })]);
    assert.deepEqual(await marques(), ["a.wav::", "b.wav::juste", "c.wav:neuf:"]);
    await essai.page.evaluate(() => rafraichir());
    assert.deepEqual(await marques(), ["a.wav::", "b.wav::", "c.wav::"]);
  });
});

test("Réessayer : la ligne attend aussitôt, la liste du programme la remplace ; un refus est dit, l'image reste", async () => {
  const echec = tache({ id: "x", nom: "x.wav", etat: "echec", message: "Le dépôt a été refusé." });
  const autre = tache({ id: "y", nom: "y.wav", etat: "fait" });
  for (const refus of [false, true]) {
    await avecPanneau(navigateur, {
      reponses: { file: { valeur: [echec, autre] }, relancer: refus ? { erreur: "Cette piste n'est plus dans la file." } : "attente" },
    }, async (essai) => {
      await essai.page.click("[data-relancer]");
      const ligne = (await lignes(essai))[0];
      assert.deepEqual(ligne, { nom: "x.wav", sous: "Album · 1,0 Mo · attend depuis 0 secondes", pastille: "En attente", bouton: null });
      assert.deepEqual((await essai.appels()).filter((c) => c.nom === "relancer").map((c) => c.args), [{ id: "x" }]);
      // The row picture comes from `derniere`: a refresh keeps it.
      await essai.page.evaluate(() => rafraichir());
      assert.equal((await lignes(essai))[0].pastille, "En attente");
      if (refus) {
        assert.equal(await texte(essai, "message"), "Cette piste n'est plus dans la file.");
        assert.equal((await lignes(essai))[0].pastille, "En attente");
      } else {
        await essai.emettre("file-changee", [{ ...echec, etat: "encours", envoye: 0, message: null }, autre]);
        await essai.regler(0, { valeur: null });
        assert.equal((await lignes(essai))[0].pastille, "0 %");
        assert.equal(await texte(essai, "message"), null);
      }
    });
  }
});

test("× et le nettoyage : partis aussitôt ; refusés, la liste du programme revient, sinon celle gardée", async () => {
  const fait1 = tache({ id: "f1", nom: "f1.wav", etat: "fait" });
  const fait2 = tache({ id: "f2", nom: "f2.wav", etat: "fait" });
  const attend = tache({ id: "w", nom: "w.wav" });
  const gardee = [fait1, fait2, attend];
  // Meanwhile the program's queue has moved on.
  const programme = [fait1, fait2, { ...attend, etat: "encours", envoye: 1, taille: 10 }];
  // [action, command, rows right after, the program's `file` answer, rows after the refusal]
  const cas = [
    ["[data-retirer=\"f1\"]", "retirer", ["f2.wav", "w.wav"], { valeur: programme }, ["f1.wav", "f2.wav", "w.wav:10 %"]],
    ["[data-retirer=\"f1\"]", "retirer", ["f2.wav", "w.wav"], { erreur: "Pas pu se faire." }, ["f1.wav", "f2.wav", "w.wav"]],
    ["#nettoyer", "nettoyer", ["w.wav"], { valeur: programme }, ["f1.wav", "f2.wav", "w.wav:10 %"]],
    ["#nettoyer", "nettoyer", ["w.wav"], { erreur: "Pas pu se faire." }, ["f1.wav", "f2.wav", "w.wav"]],
  ];
  const noms = async (essai) => (await lignes(essai)).map((l) => (l.pastille.endsWith("%") ? `${l.nom}:${l.pastille}` : l.nom));
  for (const [clic, commande, juste, reponseFile, apres] of cas) {
    await avecPanneau(navigateur, { reponses: { file: { valeur: gardee }, [commande]: "attente" } }, async (essai) => {
      await essai.page.click(clic);
      assert.deepEqual(await noms(essai), juste, `${commande} ${JSON.stringify(reponseFile)}`);
      assert.equal(await visible(essai, "nettoyer"), commande === "retirer");
      const [appel] = await essai.enAttente();
      assert.deepEqual(appel.args, commande === "retirer" ? { id: "f1" } : {});
      await essai.repondre("file", reponseFile);
      await essai.regler(appel.i, { erreur: "Cette piste n'est plus dans la file." });
      await calme(essai);
      assert.deepEqual(await noms(essai), apres, `${commande} ${JSON.stringify(reponseFile)}`);
      assert.equal(await texte(essai, "message"), "Cette piste n'est plus dans la file.");
      assert.ok(await visible(essai, "nettoyer"));
    });
  }
  // Accepted: nothing more is asked, the row stays gone until the program's list.
  await avecPanneau(navigateur, { reponses: { file: { valeur: gardee }, nettoyer: { valeur: null } } }, async (essai) => {
    await essai.page.click("#nettoyer");
    await calme(essai);
    assert.deepEqual(await noms(essai), ["w.wav"]);
    assert.equal(await visible(essai, "nettoyer"), false);
    assert.deepEqual((await commandes(essai)).filter((n) => n === "file").length, 1);
  });
});

test("Envoyer les repérés : bouton occupé, le compte dit, 0 ne dit rien, un refus propose de réessayer", async () => {
  const file = [tache({ etat: "repere" }), tache({ etat: "repere" })];
  const cas = [
    [{ valeur: 1 }, "1 fichier part vers VELK. L'avancée s'affiche ici et dans la barre des menus."],
    [{ valeur: 2 }, "2 fichiers partent vers VELK. L'avancée s'affiche ici et dans la barre des menus."],
    [{ valeur: 0 }, null],
    [{ erreur: "Le dossier veillé n'est plus là." }, "Le dossier veillé n'est plus là.Réessayer"],
  ];
  for (const [reponse, message] of cas) {
    await avecPanneau(navigateur, { reponses: { file: { valeur: file }, envoyer_reperes: "attente" } }, async (essai) => {
      await essai.page.click("#envoyer-reperes");
      const bouton = () => essai.page.evaluate(() => {
        const b = document.getElementById("envoyer-reperes");
        return [b.textContent, b.disabled];
      });
      assert.deepEqual(await bouton(), ["Envoi…", true]);
      await essai.regler(0, reponse);
      await calme(essai);
      assert.deepEqual(await bouton(), ["Envoyer", false]);
      assert.equal(await texte(essai, "message"), message);
      // The card stays until the program's next list.
      assert.ok(await visible(essai, "reperes"));
      if ("erreur" in reponse) {
        await essai.page.click("#message button");
        assert.equal((await essai.enAttente()).length, 2);
      }
    });
  }
});

test("un fichier repéré est annoncé 12 s", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    await essai.emettre("import-repere", { nom: "voix_lead.wav", projet_titre: "Été" });
    assert.equal(await texte(essai, "message"), "« voix_lead.wav » repéré pour « Été ». Il attend ton accord.");
    assert.equal(await essai.page.evaluate(() => document.getElementById("message").className), "bandeau");
    await essai.page.clock.runFor(12180);
    assert.equal(await texte(essai, "message"), null);
  });
});

test("une longue file écrite à neuf : les premières lignes aussitôt, la suite par tranches, l'ancienne liste part hors de vue", async () => {
  const longue = (prefixe, n) => Array.from({ length: n }, (_, i) => tache({ id: `${prefixe}${i}`, nom: `${prefixe}${i}.wav` }));
  const a = longue("a", 400);
  await avecPanneau(navigateur, { reponses: { file: { valeur: [] } } }, async (essai) => {
    // The list as it stands, after the paint of `file` when one is given, in the same task;
    // once the slices ran, with the rows that play their entry.
    const etat = (file) => essai.page.evaluate((f) => {
      if (f) peindre(f);
      return {
        lignes: document.querySelectorAll("#liste > .ligne").length,
        derniere: document.querySelector("#liste > .ligne:last-child")?.dataset.cle ?? null,
        ...(f ? {} : { neuves: document.querySelectorAll("#liste > .ligne.neuf").length }),
        partantes: [...document.querySelectorAll(".partant")].map((p) => p.getBoundingClientRect().height),
        listes: document.querySelectorAll("[id=liste]").length,
      };
    }, file);
    const finir = async () => { for (let i = 0; i < 12; i++) await calme(essai); };
    // [queue painted, right after the paint, once the slices ran]
    const cas = [
      // Written anew: the rows in sight at once.
      [a, { lignes: 60, derniere: "a59.wav", partantes: [], listes: 1 },
        { lignes: 400, derniere: "a399.wav", neuves: 400, partantes: [], listes: 1 }],
      // One row moved on, one more at the end: the rows in place are kept, the new one with them.
      [[{ ...a[0], etat: "encours", envoye: 10 }, ...a.slice(1), ...longue("b", 1)],
        { lignes: 401, derniere: "b0.wav", partantes: [], listes: 1 },
        { lignes: 401, derniere: "b0.wav", neuves: 1, partantes: [], listes: 1 }],
      // Every row elsewhere: the old list leaves out of sight, its names play no entry again.
      [[...a].reverse(), { lignes: 60, derniere: "a340.wav", partantes: [0], listes: 1 },
        { lignes: 400, derniere: "a0.wav", neuves: 0, partantes: [], listes: 1 }],
    ];
    for (const [file, juste, apres] of cas) {
      assert.deepEqual(await etat(file), juste);
      await finir();
      assert.deepEqual(await etat(), apres);
    }
    assert.equal((await lignes(essai))[399].nom, "a0.wav");
    // A paint before the slices ended: the rows still to come are the newer ones.
    await essai.page.evaluate(([f, g]) => { peindre(f); peindre(g); },
      [longue("c", 300), longue("c", 300).map((t) => ({ ...t, etat: "echec", message: "Le dépôt a été refusé." }))]);
    await finir();
    const vues = await lignes(essai);
    assert.equal(vues.length, 300);
    assert.deepEqual(new Set(vues.map((l) => l.pastille)), new Set(["Échec"]));
  });
});
