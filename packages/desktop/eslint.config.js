// Page lint: the JavaScript, TypeScript and Vue recommended rules. Layout is
// left to the code's existing style, so no formatting rules are on.
import js from '@eslint/js';
import pluginVue from 'eslint-plugin-vue';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// The Vue rules that only judge layout (indents, line breaks, attributes per
// line) fight the templates' existing style: all of them are off.
const vueLayoutOff = Object.fromEntries(
  Object.entries(pluginVue.rules)
    .filter(([, rule]) => rule.meta?.type === 'layout')
    .map(([name]) => [`vue/${name}`, 'off']),
);

// The page areas from the top down. An area imports only the areas on the
// lines below its own, so every import between two areas runs one way; the
// areas on one line do not import each other. What two areas both need goes
// into data/ or shared/, or the host hands it in.
const areaLayers = [['shell'], ['automation'], ['leads'], ['mail'], ['settings', 'tasks', 'chat']];
const allAreas = areaLayers.flat();

// An import that reaches one of these areas by the alias or by a relative path
// climbing out of the importing folder (no area holds a folder named after another).
const reachesArea = (areas) => `^(?:@/|(?:\\.\\./)+)(?:${areas.join('|')})(?:/|$)`;

/** Refuses static imports and re-exports of the areas, and `import()` of them. */
function areaImportRules(areas, message) {
  return {
    'no-restricted-imports': ['error', { patterns: [{ regex: reachesArea(areas), message }] }],
    'no-restricted-syntax': ['error', { selector: `ImportExpression[source.value=/${reachesArea(areas).replaceAll('/', '\\/')}/]`, message }],
  };
}

// The top area may import every other one, so it needs no rule.
const areaDirection = areaLayers.slice(1).flatMap((layer, index) => {
  const below = areaLayers.slice(index + 2).flat();
  return layer.map((area) => ({
    files: [`src/${area}/**`],
    rules: areaImportRules(
      allAreas.filter((other) => other !== area && !below.includes(other)),
      below.length ? `${area}/ imports only the areas below it: ${below.join(', ')}.` : `${area}/ imports no other area.`,
    ),
  }));
});

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
    rules: {
      ...vueLayoutOff,
      // These names clash with no HTML element, which is what the rule guards.
      'vue/multi-word-component-names': ['error', { ignores: ['Popover', 'Sidebar', 'Tooltip'] }],
    },
  },
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
  },
  {
    rules: {
      // A leading underscore marks a parameter a signature needs but the body does not.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
  {
    // Lower layers never reach into an area: areas are built on them.
    files: ['src/data/**', 'src/shared/**', 'src/bindings/**', 'src/framework/**'],
    rules: areaImportRules(allAreas, 'data/, shared/, bindings/ and framework/ do not import an area.'),
  },
  ...areaDirection,
  {
    // Tests mount small components of their own beside the one under test.
    files: ['tests/**', 'src/**/*.test.ts'],
    rules: { 'vue/one-component-per-file': 'off' },
  },
  {
    files: ['vite.config.ts', 'eslint.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
);
