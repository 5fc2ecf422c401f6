// The shared style sheet with its fonts and images: the site's tokens over a page's own, the two
// fonts asked for by the sheet alone, the 2x images, the controls' feedback, the motion and its
// reduced variant; and each page's own look when the sheet cannot be loaded.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { ORIGINE_PAGES, attendre, lancer, ouvrir } from "./soutien.mjs";

// A page built like the panel and the renders page: its own tokens and styles first (the
// values the sheet replaces), then the sheet.
const MONTAGE = "/montage.html";
const HTML_MONTAGE = `<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Montage</title>
<style>
  :root { color-scheme: dark; --fond: #08090b; --carte: #131519; --bord: #22262d;
    --texte: #e8eaed; --doux: #8b929d; --vif: #4f8cff; --bien: #35c07a; --mal: #e0596b; }
  body { margin: 0; background: var(--fond); color: var(--texte); font: 13px/1.5 system-ui, sans-serif; }
  h1 { font-size: 14px; font-weight: 600; }
  .carte { border: 1px solid var(--bord); border-radius: 10px; padding: 12px 14px; }
  button, select, input { font: inherit; border: 1px solid var(--bord); background: #1b1e24;
    color: var(--texte); border-radius: 7px; padding: 6px 10px; }
  .propre { transition: transform 200ms linear; }
  .squelette { height: 12px; animation: velk-souffle 1.4s ease-in-out infinite; }
  @keyframes velk-souffle { 0%, 100% { opacity: 1; } 50% { opacity: 0.45; } }
</style>
<link rel="stylesheet" href="jetons.css">
</head><body>
<header><img id="embleme" src="marque/embleme-24.png" srcset="marque/embleme-48.png 2x"
  width="24" height="24" alt=""><h1 id="poste">Ce PC</h1></header>
<main>
  <section class="accueil" id="accueil"><img id="medaillon" src="marque/medaillon-72.png"
    srcset="marque/medaillon-144.png 2x" width="72" height="72" alt="VELK">
    <h2 id="bienvenue">Bienvenue dans VELK</h2></section>
  <div class="carte" id="carte"><h2 id="rubrique">Dossiers veillés</h2>
    <p id="signes">Déposé à 12 h · « Été » … → œuvre, À Ç É Ê î ô ù ç è â ✓ × 1 234,5 Mo</p></div>
  <ul><li class="neuf" id="neuf">Piste neuve</li><li class="sort" id="sort">Piste partie</li></ul>
  <span class="juste" id="juste">✓</span>
  <div class="squelette" id="squelette"></div>
  <div class="propre" id="propre">…</div>
  <button id="bouton">Envoyer</button><button id="inactif" disabled>Inactif</button>
  <button class="principal" id="principal">Installer et relancer</button>
  <select id="liste"><option>Un projet</option></select>
  <input type="search" id="recherche"><input type="checkbox" id="case">
</main></body></html>`;

const POLICES = ["/polices/Inter-Variable.woff2", "/polices/InterDisplay-Variable.woff2"];

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

async function avec(options, corps) {
  const essai = await ouvrir(navigateur, { pages: { [MONTAGE]: HTML_MONTAGE }, ...options });
  try {
    await corps(essai);
  } finally {
    await essai.fermer();
  }
}

const style = (essai, selecteur, proprietes) => essai.page.evaluate(([s, ps]) => {
  const c = getComputedStyle(document.querySelector(s));
  return Object.fromEntries(ps.map((p) => [p, c.getPropertyValue(p).trim()]));
}, [selecteur, proprietes]);

const policesDemandees = (essai) => essai.requetes.filter((r) => r.cle.startsWith("/polices/"));

test("les jetons du site remplacent ceux de la page, dans l'ordre de la feuille", async () => {
  const SITE = [
    ["--fond", "#0f0d0b"], ["--carte", "#16130f"], ["--surface-2", "#1d1914"],
    ["--bord", "#25201b"], ["--texte", "#ffffff"], ["--doux", "#9c9286"], ["--vif", "#e8743b"],
    ["--vif-contraste", "#140e0a"], ["--vif-doux", "#291911"], ["--vif-2", "#8fb3a8"],
    ["--vif-2-doux", "#1b2421"], ["--bien", "#8fb3a8"], ["--mal", "#ff9a5a"],
    ["--attention", "#e0a44a"],
    ["--ease-entree", "cubic-bezier(0.23, 1, 0.32, 1)"],
    ["--ease-geste", "cubic-bezier(0.32, 0.72, 0, 1)"],
    ["--duree-presse", "100ms"], ["--duree-court", "180ms"], ["--duree-moyen", "260ms"],
  ];
  await avec({}, async (essai) => {
    await essai.aller(MONTAGE.slice(1));
    const lu = await essai.page.evaluate(() => {
      const feuille = [...document.styleSheets].find((f) => f.href?.endsWith("/jetons.css"));
      const racine = [...feuille.cssRules].find((r) => r.selectorText === ":root");
      const calcule = getComputedStyle(document.documentElement);
      return [...racine.style].map((nom) => [nom, calcule.getPropertyValue(nom).trim()]);
    });
    assert.deepEqual(lu, SITE);
    // The page's own rules now draw with the site's values.
    assert.deepEqual(await style(essai, "body", ["background-color", "color"]),
      { "background-color": "rgb(15, 13, 11)", color: "rgb(255, 255, 255)" });
    await essai.capture("jetons-montage");
  });
});

test("sans la feuille, chaque page garde sa palette et les polices du système", async () => {
  const cas = [
    // The panel-like page: its own tokens, the values the sheet would replace.
    { page: MONTAGE.slice(1), avec: "rgb(15, 13, 11)", sans: "rgb(8, 9, 11)" },
    // The opening page sets literal colours: the sheet leaves them, and gives only the fonts.
    { page: "ouverture.html", avec: "rgb(11, 10, 8)", sans: "rgb(11, 10, 8)" },
    // The renders page declares the same names as the panel.
    { page: "rendus.html", avec: "rgb(15, 13, 11)", sans: "rgb(8, 9, 11)" },
  ];
  for (const { page, avec: fondAvec, sans: fondSans } of cas) {
    for (const feuille of [true, false]) {
      await avec({ absents: feuille ? [] : ["/jetons.css"] }, async (essai) => {
        essai.site(() => "attente");
        await essai.aller(page);
        await essai.page.evaluate(() => document.fonts.ready);
        const vu = await style(essai, "body", ["background-color", "font-family"]);
        const titre = page === "ouverture.html" ? "#titre" : "h1";
        const rendu = await essai.policesRendues(titre);
        const cle = `${page}, ${feuille ? "avec" : "sans"} la feuille`;
        assert.equal(vu["background-color"], feuille ? fondAvec : fondSans, cle);
        if (feuille) {
          assert.match(vu["font-family"], /^Inter, /, cle);
          assert.deepEqual(rendu.map((p) => [p.famille, p.web]), [["Inter Display", true]], cle);
        } else {
          assert.doesNotMatch(vu["font-family"], /Inter/, cle);
          assert.ok(rendu.every((p) => !p.web), cle);
          assert.deepEqual(policesDemandees(essai), [], cle);
          if (page === "ouverture.html") {
            assert.deepEqual(await style(essai, "#sous", ["color"]), { color: "rgb(156, 146, 134)" });
            await essai.capture("ouverture-sans-feuille");
          }
        }
      });
    }
  }
});

test("les polices : demandées par la feuille seule, chargées à 400, 600 et 700, chaque signe des pages dans Inter", async () => {
  for (const page of [MONTAGE.slice(1), "ouverture.html", "rendus.html"]) {
    await avec({}, async (essai) => {
      essai.site(() => "attente");
      await essai.aller(page);
      await essai.page.evaluate(() => document.fonts.ready);
      const demandes = policesDemandees(essai);
      assert.deepEqual(demandes.map((r) => r.cle).sort(), POLICES, page);
      for (const r of demandes) {
        assert.equal(r.referent, `${ORIGINE_PAGES}/jetons.css`, `${page} ${r.cle}`);
        assert.equal(r.genre, "font");
      }

      const faces = await essai.page.evaluate(async () => {
        const graisses = {};
        for (const famille of ["Inter", "Inter Display"]) {
          for (const g of [400, 600, 700]) {
            const trouvees = await document.fonts.load(`${g} 16px "${famille}"`);
            graisses[`${famille} ${g}`] = trouvees.map((f) => f.status);
          }
        }
        return {
          faces: [...document.fonts].map((f) =>
            ({ famille: f.family, graisses: f.weight, style: f.style, affichage: f.display })),
          graisses,
        };
      });
      const face = (famille) => ({ famille, graisses: "200 700", style: "normal", affichage: "swap" });
      assert.deepEqual(faces.faces, [face("Inter"), face("Inter Display")], page);
      for (const [cle, etats] of Object.entries(faces.graisses)) {
        assert.deepEqual(etats, ["loaded"], `${page} ${cle}`);
      }
    });
  }

  await avec({}, async (essai) => {
    await essai.aller(MONTAGE.slice(1));
    await essai.page.evaluate(() => document.fonts.ready);
    // Drawn from the web fonts alone, without a fallback for any sign.
    for (const [selecteur, famille] of [["#signes", "Inter"], ["#poste", "Inter Display"],
      ["#bienvenue", "Inter Display"], ["#rubrique", "Inter"], ["#bouton", "Inter"]]) {
      const rendu = await essai.policesRendues(selecteur);
      assert.deepEqual(rendu.map((p) => [p.famille, p.web]), [[famille, true]], selecteur);
    }
    assert.deepEqual(await style(essai, "#poste", ["font-weight", "letter-spacing"]),
      { "font-weight": "600", "letter-spacing": "-0.21px" });
  });
});

test("avant l'arrivée des polices, le texte s'affiche dans la police de secours puis change", async () => {
  await avec({ retenus: POLICES }, async (essai) => {
    essai.site(() => "attente");
    // The document's load waits for the fonts; its painting does not.
    await essai.aller("ouverture.html", { waitUntil: "domcontentloaded" });
    await attendre(() => essai.actifsRetenus.length === 2, "les deux polices demandées");
    // Once laid out, which may come after the fonts are asked for.
    const avant = await attendre(async () => {
      const p = await essai.policesRendues("#titre");
      return p.length > 0 && p;
    }, "le titre dessiné");
    assert.ok(avant.every((p) => !p.web), JSON.stringify(avant));
    // Drawn, not held invisible until the font comes: hiding the text changes the picture.
    // (Playwright's own screenshots would wait for the fonts.)
    const cdp = await essai.contexte.newCDPSession(essai.page);
    const image = async () => {
      const r = await essai.page.evaluate(() => document.getElementById("titre").getBoundingClientRect().toJSON());
      const clip = { x: r.x, y: r.y, width: r.width, height: r.height, scale: 1 };
      return (await cdp.send("Page.captureScreenshot", { clip, fromSurface: true })).data;
    };
    const vu = await image();
    await essai.page.evaluate(() => { document.getElementById("titre").style.visibility = "hidden"; });
    assert.notEqual(await image(), vu);
    await essai.page.evaluate(() => { document.getElementById("titre").style.visibility = ""; });
    await cdp.detach();
    for (const r of essai.actifsRetenus) r.liberer();
    await essai.page.evaluate(() => document.fonts.ready);
    await attendre(async () => (await essai.policesRendues("#titre")).some((p) => p.web),
      "le titre dans sa police");
    assert.deepEqual((await essai.policesRendues("#titre")).map((p) => p.famille), ["Inter Display"]);
  });
});

test("à l'échelle 2 les images de 48 et 144 px, à l'échelle 1 celles de 24 et 72, à la même taille CSS", async () => {
  for (const [echelle, embleme, medaillon] of [[1, 24, 72], [2, 48, 144]]) {
    await avec({ echelle }, async (essai) => {
      await essai.aller(MONTAGE.slice(1));
      await essai.page.waitForFunction(() => [...document.images].every((i) => i.complete));
      const images = essai.requetes.filter((r) => r.cle.startsWith("/marque/")).map((r) => r.cle);
      assert.deepEqual(images.sort(),
        [`/marque/embleme-${embleme}.png`, `/marque/medaillon-${medaillon}.png`], `échelle ${echelle}`);
      const vu = await essai.page.evaluate(() => [...document.images].map((i) =>
        [i.id, new URL(i.currentSrc).pathname, i.getBoundingClientRect().width]));
      assert.deepEqual(vu, [["embleme", `/marque/embleme-${embleme}.png`, 24],
        ["medaillon", `/marque/medaillon-${medaillon}.png`, 72]]);
    });
  }
});

test("les contrôles et les cartes : coins, pression, survol, focus, bouton principal", async () => {
  await avec({}, async (essai) => {
    await essai.aller(MONTAGE.slice(1));
    const rayon = ["border-top-left-radius"];
    assert.deepEqual(await style(essai, "#carte", [...rayon, "background-color", "border-top-color"]),
      { "border-top-left-radius": "12px", "background-color": "rgb(22, 19, 15)", "border-top-color": "rgb(37, 32, 27)" });
    for (const s of ["#bouton", "#liste", "#recherche"]) {
      assert.deepEqual(await style(essai, s, [...rayon, "background-color"]),
        { "border-top-left-radius": "8px", "background-color": "rgb(29, 25, 20)" }, s);
    }
    assert.deepEqual(await style(essai, "#principal", ["background-color", "border-top-color", "color"]),
      { "background-color": "rgb(232, 116, 59)", "border-top-color": "rgb(232, 116, 59)", color: "rgb(20, 14, 10)" });
    assert.deepEqual(await style(essai, "#case", ["accent-color"]), { "accent-color": "rgb(232, 116, 59)" });

    // Under the pointer and pressed: an enabled button changes, a disabled one keeps its look.
    const fini = () => essai.page.evaluate(() => {
      for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
    });
    for (const [id, bord, pression] of [
      ["#bouton", "rgb(58, 49, 40)", { transform: "matrix(0.97, 0, 0, 0.97, 0, 0)", "background-color": "rgb(37, 32, 27)" }],
      ["#inactif", "rgb(37, 32, 27)", { transform: "none", "background-color": "rgb(29, 25, 20)" }],
    ]) {
      await essai.page.hover(id, { force: true });
      await fini();
      assert.equal((await style(essai, id, ["border-top-color"]))["border-top-color"], bord, id);
      await essai.page.mouse.down();
      await fini();
      assert.deepEqual(await style(essai, id, ["transform", "background-color"]), pression, id);
      await essai.page.mouse.up();
    }

    // The keyboard's focus, not the pointer's, draws the ring.
    await essai.page.click("#bouton");
    assert.equal((await style(essai, "#bouton", ["outline-style"]))["outline-style"], "none");
    await essai.page.keyboard.press("Tab");
    await essai.page.keyboard.press("Shift+Tab");
    assert.deepEqual(await style(essai, "#bouton", ["outline", "outline-offset"]),
      { outline: "rgb(232, 116, 59) solid 2px", "outline-offset": "2px" });
  });
});

test("le mouvement, et sous mouvement réduit : rien ne bouge, ne grandit ni ne pulse", async () => {
  // element, animation, moment (ms), values at that moment [normal, reduced]
  const cas = [
    ["#neuf", "velk-entree", 0, ["0", "matrix(1, 0, 0, 1, 0, 4)"], ["0", "none"]],
    ["#sort", "velk-sortie", 180, ["0", "matrix(1, 0, 0, 1, 0, 4)"], ["0", "none"]],
    ["#juste", "velk-coche", 0, ["0", "matrix(0.8, 0, 0, 0.8, 0, 0)"], ["0", "none"]],
    ["#accueil", "velk-entree", 0, ["0", "matrix(1, 0, 0, 1, 0, 4)"], ["0", "none"]],
    ["#embleme", "velk-entree", 0, ["0", "matrix(1, 0, 0, 1, 0, 4)"], ["0", "none"]],
    ["#squelette", "velk-souffle", 700, ["0.45", "none"], ["1", "none"]],
  ];
  const DUREES = { "velk-entree": 260, "velk-sortie": 180, "velk-coche": 260, "velk-souffle": 1400 };
  for (const reduit of [false, true]) {
    await avec({ mouvementReduit: reduit }, async (essai) => {
      await essai.aller(MONTAGE.slice(1));
      for (const [selecteur, nom, moment, normal, reduits] of cas) {
        const vu = await essai.page.evaluate(([s, t]) => {
          const e = document.querySelector(s);
          const [a] = e.getAnimations();
          a.pause();
          a.currentTime = t;
          const c = getComputedStyle(e);
          const minutage = a.effect.getTiming();
          return { nom: a.animationName, duree: minutage.duration, remplissage: minutage.fill,
            valeurs: [c.opacity, c.transform] };
        }, [selecteur, moment]);
        const cle = `${selecteur}${reduit ? ", mouvement réduit" : ""}`;
        assert.equal(vu.nom, nom, cle);
        assert.equal(vu.duree, DUREES[nom], cle);
        if (nom !== "velk-souffle") assert.equal(vu.remplissage, "both", cle);
        assert.deepEqual(vu.valeurs, reduit ? reduits : normal, cle);
      }

      // The pages' own transitions keep only the fades and colour changes.
      assert.equal((await style(essai, "#propre", ["transition-property"]))["transition-property"],
        reduit ? "opacity, background-color, border-color, color" : "transform");
      // A pressed button shrinks, or no longer does.
      await essai.page.hover("#bouton");
      await essai.page.mouse.down();
      await essai.page.evaluate(() => {
        for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
      });
      assert.equal((await style(essai, "#bouton", ["transform"])).transform,
        reduit ? "none" : "matrix(0.97, 0, 0, 0.97, 0, 0)");
      await essai.page.mouse.up();
    });
  }
});

test("la classe verre rend les surfaces translucides", async () => {
  await avec({}, async (essai) => {
    await essai.aller(MONTAGE.slice(1));
    await essai.page.evaluate(() => document.documentElement.classList.add("verre"));
    assert.deepEqual(await style(essai, "body", ["background-color"]), { "background-color": "rgba(0, 0, 0, 0)" });
    assert.deepEqual(await style(essai, "#carte", ["background-color"]), { "background-color": "rgba(22, 19, 15, 0.62)" });
    assert.deepEqual(await style(essai, "header", ["background-color"]), { "background-color": "rgba(15, 13, 11, 0.35)" });
  });
});
