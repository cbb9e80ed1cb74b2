// Application updates: the updater store and the banner that shows it.
export { default as UpdateBanner } from './UpdateBanner.svelte';
export * from './updater';
