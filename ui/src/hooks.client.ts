import type { HandleClientError } from '@sveltejs/kit';

// A failed navigation or page load shows the error page; the cause also goes to the console.
export const handleError: HandleClientError = ({ error, status, message }) => {
  console.error(error);
  return { message: status === 404 ? message : error instanceof Error ? error.message : message };
};
