// The shell's page global as the program installs it, over a stand-in of the shell's message
// handler: answers and plain-text rejections, independent calls, several listeners per event
// with a throwing one stopping no other, no replay, and the panel page running on it.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { attendre, lancer, ouvrir } from "./soutien.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const VIDE = "/vide.html";
const PAGE_VIDE = `<!doctype html><meta charset="utf-8"><title>Vide</title><script>
window.erreurs = [];
addEventListener("error", (e) => window.erreurs.push(e.message));
</script>`;

// The shell's side: envelopes as the GTK shell answers them, as an object or as JSON text.
function natif(nom, args) {
  const table = {
    "evenement:ecouter": () => ({ ok: true, valeur: null }),
    "evenement:cesser": () => ({ ok: true, valeur: null }),
    "fenetre:prendre_focus": () => ({ ok: true, valeur: null }),
    version: () => ({ ok: true, valeur: "1.6.12" }),
    texte: () => JSON.stringify({ ok: true, valeur: { a: [1, 2] } }),
    rien: () => ({ ok: true }),
    refuse: () => ({ ok: false, erreur: "Cette action n'est pas offerte à la page du site." }),
    jete: () => { throw new Error("Le gestionnaire a disparu."); },
    illisible: () => "pas du JSON",
    echo: () => ({ ok: true, valeur: args }),
    lent: () => new Promise((ok) => setTimeout(() => ok({ ok: true, valeur: "lent" }), 50)),
  };
  const f = table[nom];
  return f ? f() : { ok: false, erreur: `Command ${nom} not found` };
}

async function avec(options, corps) {
  const essai = await ouvrir(navigateur, { pages: { [VIDE]: PAGE_VIDE }, natif, ...options });
  try {
    await corps(essai);
  } finally {
    await essai.fermer();
  }
}

test("invoke : la réponse, null sans réponse, un refus toujours en texte, des appels indépendants", async () => {
  await avec({}, async (essai) => {
    await essai.aller(VIDE.slice(1));
    const vu = await essai.page.evaluate(async () => {
      const C = window.__VELK_COQUILLE__;
      const issue = (p) => p.then((v) => ({ ok: v }), (e) => ({ type: typeof e, erreur: e }));
      const ordre = [];
      const lent = C.invoke("lent").then((v) => ordre.push(v));
      const vite = C.invoke("version").then((v) => ordre.push(v));
      await Promise.all([lent, vite]);
      return {
        ordre,
        version: await issue(C.invoke("version")),
        texte: await issue(C.invoke("texte")),
        rien: await issue(C.invoke("rien")),
        echo: await issue(C.invoke("echo", { id: "x", n: 2 })),
        sansArgs: await issue(C.invoke("echo")),
        refuse: await issue(C.invoke("refuse")),
        inconnue: await issue(C.invoke("inconnue")),
        jete: await issue(C.invoke("jete")),
        illisible: await issue(C.invoke("illisible")),
        circulaire: await issue(C.invoke("echo", (() => { const o = {}; o.o = o; return o; })())),
      };
    });
    assert.deepEqual(vu, {
      ordre: ["1.6.12", "lent"],
      version: { ok: "1.6.12" },
      texte: { ok: { a: [1, 2] } },
      rien: { ok: null },
      echo: { ok: { id: "x", n: 2 } },
      sansArgs: { ok: {} },
      refuse: { type: "string", erreur: "Cette action n'est pas offerte à la page du site." },
      inconnue: { type: "string", erreur: "Command inconnue not found" },
      jete: { type: "string", erreur: "Le gestionnaire a disparu." },
      illisible: { type: "string", erreur: "La coquille a répondu de façon illisible." },
      circulaire: vu.circulaire,
    });
    assert.equal(vu.circulaire.type, "string");
    // What crossed to the shell: the name and the arguments, nothing of the page's own.
    const appels = await essai.appels();
    assert.deepEqual(appels.find((a) => a.nom === "echo"), { nom: "echo", args: { id: "x", n: 2 } });
  });
});

test("sans gestionnaire de la coquille, tout appel est refusé comme par les règles d'accès", async () => {
  await avec({ natif: null }, async (essai) => {
    await essai.aller(VIDE.slice(1));
    const vu = await essai.page.evaluate(() => Promise.all([
      window.__VELK_COQUILLE__.invoke("version").catch((e) => e),
      window.__VELK_COQUILLE__.listen("reseau", () => {}).catch((e) => e),
    ]));
    assert.deepEqual(vu, ["Command version not allowed by ACL", "Command evenement:ecouter not allowed by ACL"]);
  });
});

test("listen : plusieurs écouteurs, un qui lève n'arrête pas les autres, pas de rejeu, et l'arrêt", async () => {
  await avec({}, async (essai) => {
    await essai.aller(VIDE.slice(1));
    // Emitted before anyone listens: lost.
    await essai.emettre("file-changee", ["avant"]);
    await essai.page.evaluate(async () => {
      const C = window.__VELK_COQUILLE__;
      window.recus = [];
      window.arrets = [];
      window.arrets.push(await C.listen("file-changee", (e) => window.recus.push(["a", e.event, e.payload])));
      await C.listen("file-changee", () => { throw new Error("écouteur cassé"); });
      window.arrets.push(await C.listen("file-changee", (e) => window.recus.push(["c", e.event, e.payload])));
      await C.listen("reseau", (e) => window.recus.push(["r", e.event, e.payload]));
    });
    await essai.emettre("file-changee", [{ id: "t1" }]);
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: 0 });
    await essai.emettre("autre", 1);
    await attendre(() => essai.page.evaluate(() => window.erreurs.length > 0), "l'erreur de l'écouteur");
    const vu = await essai.page.evaluate(() => ({ recus: window.recus, erreurs: window.erreurs }));
    assert.deepEqual(vu.recus, [
      ["a", "file-changee", [{ id: "t1" }]],
      ["c", "file-changee", [{ id: "t1" }]],
      ["r", "reseau", { en_ligne: false, coupe_depuis: 0 }],
    ]);
    assert.deepEqual(vu.erreurs, ["Uncaught Error: écouteur cassé"]);

    // Stopping one listener leaves the other, and tells the shell.
    await essai.page.evaluate(async () => { await window.arrets[0](); window.recus = []; });
    await essai.emettre("file-changee", []);
    assert.deepEqual(await essai.page.evaluate(() => window.recus), [["c", "file-changee", []]]);
    const appels = (await essai.appels()).map((a) => `${a.nom}:${a.args.evenement ?? ""}`);
    assert.deepEqual(appels, ["evenement:ecouter:file-changee", "evenement:ecouter:file-changee",
      "evenement:ecouter:file-changee", "evenement:ecouter:reseau", "evenement:cesser:file-changee"]);
  });
});

test("listen refusé par la coquille : la promesse rejette en texte et rien n'est reçu ; setFocus passe par la coquille", async () => {
  const refusant = (nom) => (nom === "evenement:ecouter"
    ? { ok: false, erreur: "Command evenement:ecouter not allowed by ACL" }
    : { ok: true, valeur: null });
  await avec({ natif: refusant }, async (essai) => {
    await essai.aller(VIDE.slice(1));
    const vu = await essai.page.evaluate(() => window.__VELK_COQUILLE__.listen("reseau", () => { window.recu = true; })
      .then(() => "écoute", (e) => e));
    assert.equal(vu, "Command evenement:ecouter not allowed by ACL");
    await essai.emettre("reseau", {});
    assert.equal(await essai.page.evaluate(() => window.recu ?? false), false);
    assert.equal(await essai.page.evaluate(() => window.__VELK_COQUILLE__.fenetreCourante().setFocus()), undefined);
    assert.ok((await essai.appels()).some((a) => a.nom === "fenetre:prendre_focus"));
  });
});

test("le panneau sur la vraie coquille : sa séquence de départ, puis son bandeau repeint sur reseau", async () => {
  const coquille = (nom) => {
    const reponses = {
      etat_reseau: { en_ligne: true, coupe_depuis: null },
      etat_session: { connecte: true, jeton_valide: true, courriel: "demo@velk.local" },
      file: [{ id: "t1", nom: "Voix.wav", taille: 2048, projet: "p", projet_titre: "Album", etat: "attente",
        envoye: 0, message: null, depuis: null }],
      version: "1.6.12",
    };
    if (nom.startsWith("evenement:") || nom === "erreur_panneau") return { ok: true, valeur: null };
    return nom in reponses ? { ok: true, valeur: reponses[nom] } : { ok: false, erreur: `Command ${nom} not found` };
  };
  await avec({ natif: coquille }, async (essai) => {
    await essai.aller("index.html");
    await essai.page.evaluate(() => demarrage);
    const lu = () => essai.page.evaluate(() => ({
      version: document.getElementById("version").textContent,
      qui: document.getElementById("qui").textContent,
      bandeau: document.getElementById("bandeau").hidden ? null : document.getElementById("bandeau").textContent,
    }));
    assert.deepEqual(await lu(), { version: "VELK 1.6.12", qui: "demo@velk.local", bandeau: null });
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: 150 });
    assert.deepEqual(await lu(), { version: "VELK 1.6.12", qui: "demo@velk.local",
      bandeau: "Pas de réseau depuis 3 minutes. 1 piste attend, rien n'est perdu. VELK repartira tout seul au retour." });
    // The listeners were all asked for before the first command.
    const noms = (await essai.appels()).map((a) => (a.nom === "evenement:ecouter" ? "écoute" : a.nom));
    assert.equal(noms.indexOf("etat_reseau"), noms.lastIndexOf("écoute") + 1);
    const rapports = (await essai.appels()).filter((a) => a.nom === "erreur_panneau").map((a) => a.args.texte);
    assert.ok(rapports.includes("veilles : Command veilles not found"));
  });
});
