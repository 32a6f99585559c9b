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
    rules: {
      'no-restricted-imports': [
        'error',
        { patterns: [{ group: ['@/leads/*', '@/tasks/*', '@/mail/*', '@/settings/*', '@/chat/*', '@/shell/*'], message: 'data/, shared/, bindings/ and framework/ do not import an area.' }] },
      ],
    },
  },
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
