// Bundles the page into the four files the window embeds: index.html, main.js, styles.css and
// licenses.txt (the licence texts of the npm packages inside main.js).
//   node build.mjs <output folder>
import { build } from 'esbuild';
import { copyFile, mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, 'dist'));

async function licences(inputs) {
  const packages = new Map();
  for (const file of Object.keys(inputs)) {
    const m = file.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
    if (m) packages.set(m[1], path.join(here, 'node_modules', m[1]));
  }
  const parts = [];
  for (const [name, dir] of [...packages].sort(([a], [b]) => a.localeCompare(b))) {
    const meta = JSON.parse(await readFile(path.join(dir, 'package.json'), 'utf8'));
    const files = (await readdir(dir)).filter((f) => /^(licen[cs]e|copying)/i.test(f));
    if (!files.length) throw new Error(`${name} has no licence file`);
    const text = await readFile(path.join(dir, files[0]), 'utf8');
    parts.push(`${name} ${meta.version} (${meta.license})\n\n${text.trim()}\n`);
  }
  return parts.join('\n' + '-'.repeat(72) + '\n\n');
}

await mkdir(out, { recursive: true });
const result = await build({
  entryPoints: [path.join(here, 'src', 'main.js')],
  bundle: true,
  format: 'esm',
  target: ['es2022'],
  outfile: path.join(out, 'main.js'),
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});
await copyFile(path.join(here, 'index.html'), path.join(out, 'index.html'));
await copyFile(path.join(here, 'styles.css'), path.join(out, 'styles.css'));
await writeFile(path.join(out, 'licenses.txt'), await licences(result.metafile.inputs));
